// The command table: each command's name, synopsis, description, options and
// handler. The parser, `--help`, the overview and the man page are all made
// from it (options.cpp).
#include "commands.h"

namespace tivtool {

// A command's handler finds these options under the last name in the entry, so -q and --quiet both
// arrive as "--quiet". A null second field makes the option a flag without a value. An entry added
// here is taken by every command.
const std::vector<OptionSpec> &CommonOptions() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and no other file's static initialisation can find the table unbuilt.
  static const std::vector<OptionSpec> common = {
      {"-q,--quiet", nullptr, "no progress bar"},
      {"-h,--help", nullptr, "this help"},
  };
  return common;
}

// Handlers look options up by the strings spelled here: convert.cpp asks for "--out-dir", "-j" and
// so on. Renaming one only in the table still compiles, but the handler's count() then finds
// nothing and the option has no effect. The placeholder matters as well: handlers read options
// that have one from Args::values and flags from Args::flags, so adding or removing a placeholder
// means changing the lookup. Command names must be unique, as FindCommand returns the first match.
const std::vector<CommandSpec> &Commands() {
  // Each row fills CommandSpec by position: name, synopsis, summary, about, options, notes,
  // handler. Several neighbours are plain strings, so swapped texts compile without complaint, and
  // a field with nothing to say still needs its {} or nullptr, as in "marker". Neighbouring
  // literals join into one string, so a lost comma merges two fields. Ranges in the help are only
  // text; the checks are in the handlers, such as 0 to 4 for --pcd-res in ConvertOne, and both
  // must change together.
  static const std::vector<CommandSpec> commands = {
      {"info",
       {"tiv info FILE..."},
       "format, size, depth, resolution, colours; layers; GIF frames; raw images; Photo CD resolutions",
       "Prints format, size, depth, resolution and colour count; the layers of\n"
       "layered files (name, kind, position, size, opacity, visibility); the\n"
       "frames of GIF files (size, offset, delay, disposal, transparency); for\n"
       "Nikon raw files (NEF) the raw image and the stored images (embedded\n"
       "previews, smallest first, then the raw image), asked of the raw-camera\n"
       "browse library (Nikon/Library/NkBrowseLib3.so below $TIV_COMMON_FILES_DIR,\n"
       "else tiv/ beside libtiv.so) through its own commands; for Photo CD files\n"
       "the resolutions the Photo CD access library (PCDLIB32.so on\n"
       "$TIV_MODULE_PATH, else tiv/ beside libtiv.so) answers, asked through its\n"
       "own calls.\n",
       {{"--colours", nullptr, "decode and count the colours (and show the depth it opens as)"},
        {"--json", nullptr, "one JSON object per file, one per line"},
        {"--strict", nullptr, "open a file only as its extension says (no content sniffing)"}},
       "Without --colours, files whose headers the tool reads (BMP, JPEG, GIF, PCX, PSD, PNG,\n"
       "TGA, WBMP) are not decoded; the depth shown is the one the file stores.\n",
       CmdInfo},
      {"convert",
       {"tiv convert IN OUT [options]", "tiv convert IN... --out-dir DIR --to FORMAT [-j N] [options]"},
       "convert between formats",
       "Opens IN and writes OUT in the format of OUT's extension (or --format).\n"
       "IN - reads standard input, OUT - writes standard output (with --format).\n"
       "A file is opened as what its signature says; one named for another\n"
       "format is opened with a warning (--strict refuses it).\n"
       "With --out-dir, converts every IN into DIR in the format --to names.\n"
       "Files with 16-bit samples (NEF raw files, 48-bit TIFF) keep them with\n"
       "--layered --depth 48 into TIFF.\n",
       {
           {"--format", "F", "output format (BMP, GIF, PNG, JPEG, KLF, TIFF, TGA, PCX, EPS, ...)"},
           {"--depth", "1|4|8|24|48", "bits per pixel (BMP: 1,4,8,24; GIF: 4,8; PNG: 8 (palette),24; TIFF --layered: 48,16)"},
           {"--palette", "best|adaptive|cube216|cube252|std16",
            "palette for 8-bit (best, adaptive, cube216, cube252) or 4-bit (best, adaptive, std16); best (the "
            "default) is the optimised adaptive palette, adaptive the faster median cut"},
           {"--dither", "none|diffusion|ordered|dot|threshold",
            "8/4 bits: none, diffusion, ordered; 1 bit: none (threshold), diffusion, dot, ordered"},
           {"--quality", "Q", "JPEG / KLF / FlashPix quality 1-100"},
           {"--progressive", nullptr, "progressive JPEG"},
           {"--compress", nullptr, "run-length (TGA; BMP RLE8/RLE4 at 8 or 4 bits) or compressed (TIFF) output"},
           {"--interlace", nullptr, "interlaced GIF or PNG (Adam7)"},
           {"--transparent", "RRGGBB", "GIF transparent colour"},
           {"--frame", "N", "GIF frame to read (1 = first)"},
           {"--pcd-res", "0-4",
            "Photo CD resolution: 0 Base/16, 1 Base/4, 2 Base (the default), 3 4Base, 4 16Base (a file without "
            "it gives the highest it has)"},
           {"--layered", nullptr, "keep layers (open and save as a layered document)"},
           {"--auto-orient", nullptr, "turn the image upright as its EXIF orientation says"},
           {"--resize", "GEOMETRY", "WxH to fit, WxH! exactly, N% of both sides (Lanczos filter)"},
           {"--rotate", "90|180|270", "turn clockwise (after --resize)"},
           {"--strip", nullptr, "leave EXIF, ICC and XMP out (else carried into JPEG and PNG)"},
           {"--out-dir", "DIR", "batch: the folder the results go to"},
           {"--to", "FORMAT", "batch: the format of the results"},
           {"-j", "N", "batch: N worker processes"},
           {"--no-clobber", nullptr, "batch: skip inputs whose result exists"},
           {"--strict", nullptr, "open a file only as its extension says (no content sniffing)"},
       },
       "An option the output format does not use is refused. EPS is written, never read.\n",
       CmdConvert},
      {"thumb",
       {"tiv thumb IN OUT [--box WxH]"},
       "thumbnail that fits the box",
       "Writes a thumbnail of IN that fits the box (default 160x160): decoded\n"
       "(JPEG at a reduced scale still at least twice the box), reduced with a\n"
       "Lanczos filter and turned upright as its EXIF orientation says.\n",
       {{"--box", "WxH", "the box the thumbnail fits (default 160x160)"},
        {"--fast", nullptr, "the library's own reduction while reading (sampled, not filtered)"},
        {"--no-auto-orient", nullptr, "keep the stored orientation"},
        {"--quality", "Q", "JPEG quality 1-100"},
        {"--format", "F", "output format (needed when OUT is -)"},
        {"--strict", nullptr, "open a file only as its extension says (no content sniffing)"}},
       nullptr,
       CmdThumb},
      {"sheet",
       {"tiv sheet FILE... -o OUT [--box WxH] [--columns N]"},
       "contact sheet of thumbnails with names",
       "Writes a contact sheet: a thumbnail of each file (default box 160x120)\n"
       "with its name below, N per row (default 4), in any writable format.\n",
       {
           {"-o", "OUT", "the sheet's file (its extension names the format)"},
           {"--box", "WxH", "the box of each thumbnail (default 160x120)"},
           {"--columns", "N", "thumbnails per row, 1 to 100 (default 4)"},
           {"--fast", nullptr, "the library's own reduction while reading (sampled, not filtered)"},
           {"--no-auto-orient", nullptr, "keep the stored orientation"},
           {"--quality", "Q", "JPEG quality 1-100"},
           {"--strict", nullptr, "open a file only as its extension says (no content sniffing)"},
       },
       nullptr,
       CmdSheet},
      {"marker",
       {"tiv marker get JPEG [DATAFILE]", "tiv marker set JPEG DATAFILE"},
       "the library's private data block in a JPEG file",
       "Reads or writes the library's private data block in a JPEG file (at\n"
       "most 65521 bytes). 'get' writes the block to DATAFILE or standard output;\n"
       "'set' stores DATAFILE's bytes, replacing an earlier block. The image data\n"
       "is not touched.\n",
       {},
       nullptr,
       CmdMarker},
      {"formats",
       {"tiv formats"},
       "the formats this build reads and writes",
       "Lists the formats this build reads and writes, with their extensions.\n",
       {},
       nullptr,
       CmdFormats},
  };
  // The rows are const and never move, so a pointer to one, such as FindCommand returns, can be
  // kept for the life of the process.
  return commands;
}

// Compares whole names, case included: "info" is found, while "Info" and "inf" are not. The scan
// is linear, which is enough for a table this short. The comparison reads c.name as a C string, so
// a row must not have a null name.
const CommandSpec *FindCommand(const std::string &name) {
  for (const CommandSpec &c : Commands())
    if (name == c.name) return &c;
  // An unknown name, the empty one included, gives null, so callers must test the result before
  // using it.
  return nullptr;
}

}  // namespace tivtool
