// The raw-camera browse library: our own component behind the entry point
// "Nkfl_Entry", on LibRaw. It opens Nikon raw files, reports the full image
// and the stored images (the previews the file embeds, smallest first, then
// the full image) and decodes them into the caller's buffer: the full image
// demosaiced to 16-bit RGB (camera white balance, sRGB primaries, LibRaw's
// default tone curve, no automatic brightening), least significant byte
// first; previews as 8-bit RGB.
//
// Every command checks its block (size word, reserved words, document) before
// touching it, and nothing escapes the entry point: an exception counts as
// status 8 (7 for memory). Documents live in a table behind a mutex, so
// several callers can use the component at once, each with its own document.
#include <libraw/libraw.h>

#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "components/nkbrowse/previews.h"
#include "external/nef_blocks.h"

namespace nkbrowse {

namespace {

// Also keeps the row length passed to LibRaw within an int: 65535 x 3 x 2 = 393210 bytes.
constexpr uint32_t kMaxSide = 65535;

// The file name is kept because a second full decode has to open the raw file again. The previews
// are read through a file handle of their own, apart from LibRaw's.
struct Document {
  std::string fileName;
  FILE *file = nullptr;  // for the previews
  std::unique_ptr<LibRaw> raw;
  bool processed = false;  // LibRaw has decoded once; reopen before the next decode
  bool dataError = false;
  bool cancelled = false;
  // Set only while DecodeFull runs; null at other times, which makes OnProgress let LibRaw
  // continue.
  nk::AbortBridge abort = nullptr;
  uint32_t width = 0, height = 0, channels = 3;
  uint32_t rawBits = 0;
  FileFacts facts;

  ~Document() {
    if (raw) raw->recycle();
    if (file) std::fclose(file);
  }
};

std::mutex g_mutex;
// Successful Initialise calls not yet matched by Terminate. This counter, the handle counter and
// the table are guarded by g_mutex.
long g_initialised = 0;
uint32_t g_nextDocument = 0x4E4B0000u;
std::map<uint32_t, std::unique_ptr<Document>> g_documents;

// Only takes a note, since LibRaw may carry on after damaged data and still report success.
// DecodeFull therefore checks the flag beside each return code.
void OnDataError(void *data, const char *, const int) { static_cast<Document *>(data)->dataError = true; }

// A nonzero result makes LibRaw stop. The flag is kept as well, so that DecodeFull can tell a
// cancel from a failure whatever code LibRaw returns.
int OnProgress(void *data, enum LibRaw_progress stage, int iteration, int expected) {
  Document *doc = static_cast<Document *>(data);
  if (!doc->abort) return 0;
  if (doc->abort(static_cast<uint32_t>(stage), static_cast<uint32_t>(iteration), static_cast<uint32_t>(expected)) !=
      0) {
    doc->cancelled = true;
    return 1;
  }
  return 0;
}

// The handlers receive the document's address, so a Document must not move; the table holds it
// through a unique_ptr.
void Configure(Document &doc) {
  libraw_output_params_t &p = doc.raw->imgdata.params;
  p.use_camera_wb = 1;
  p.output_color = 1;  // sRGB
  p.no_auto_bright = 1;
  p.output_bps = 16;
  doc.raw->set_dataerror_handler(OnDataError, &doc);
  doc.raw->set_progress_handler(OnProgress, &doc);
}

// Opens (or reopens) the raw side and checks that it is a Nikon raw file
// whose sizes the data can back.
int32_t OpenRaw(Document &doc) {
  Configure(doc);
  doc.dataError = false;
  if (doc.raw->open_file(doc.fileName.c_str()) != LIBRAW_SUCCESS) return nk::kCannotOpen;
  const libraw_data_t &d = doc.raw->imgdata;
  if (d.idata.maker_index != LIBRAW_CAMERAMAKER_Nikon || d.idata.raw_count < 1) return nk::kCannotOpen;
  if (d.idata.colors != 1 && d.idata.colors != 3 && d.idata.colors != 4) return nk::kCannotOpen;
  struct stat st;
  if (::fstat(::fileno(doc.file), &st) != 0) return nk::kCannotOpen;
  // At least one bit of data per raw pixel: a small file cannot ask for a
  // huge image.
  const uint64_t pixels = uint64_t(d.sizes.raw_width) * d.sizes.raw_height;
  // A raw size of 6000 x 4000 is 24,000,000 pixels and needs a file of at least 3,000,000 bytes.
  if (pixels == 0 || pixels > uint64_t(st.st_size) * 8) return nk::kCannotOpen;
  // This is the size of the processed image, which can differ from the raw size tested above. It
  // is what callers are told and must size their buffers by.
  int w = 0, h = 0, colours = 0, bps = 0;
  doc.raw->get_mem_image_format(&w, &h, &colours, &bps);
  if (w < 1 || h < 1 || uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide) return nk::kCannotOpen;
  doc.width = static_cast<uint32_t>(w);
  doc.height = static_cast<uint32_t>(h);
  // Four-colour sensors come out as RGB too; only a one-colour image keeps a single channel.
  doc.channels = d.idata.colors == 1 ? 1 : 3;
  doc.rawBits = d.color.raw_bps;
  return nk::kOk;
}

// The lock covers the lookup only. The table keeps ownership, and the pointer lives until Close or
// the last Terminate removes the document.
Document *Find(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_documents.find(handle);
  return it == g_documents.end() ? nullptr : it->second.get();
}

bool Initialised() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_initialised > 0;
}

// Gives the block its type only when its size word equals that struct's size; null covers both a
// missing block and a wrong size, so callers need one test.
template <class Block>
Block *Checked(void *block) {
  if (!block) return nullptr;
  Block *b = static_cast<Block *>(block);
  return b->size == sizeof(Block) ? b : nullptr;
}

bool AllZero(const uint32_t *words, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (words[i]) return false;
  return true;
}

int32_t Initialise(void *block) {
  auto *b = Checked<nk::InitBlock>(block);
  if (!b || b->version != nk::kInterfaceVersion || b->reserved != 0) return nk::kBadBlock;
  // The name must end within its own array.
  if (std::memchr(b->tempName, '\0', sizeof b->tempName) == nullptr) return nk::kBadBlock;
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_initialised;
  return nk::kOk;
}

int32_t Terminate(void *block) {
  if (block) return nk::kBadBlock;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialised == 0) return nk::kNotInitialised;
  // The last user gone: nothing may stay open.
  if (--g_initialised == 0) g_documents.clear();
  return nk::kOk;
}

int32_t Open(void *block) {
  auto *b = Checked<nk::OpenBlock>(block);
  if (!b || b->kind != nk::kSourceFileName || !b->fileName || b->reserved != 0) return nk::kBadBlock;
  // Cleared first, so a failed open leaves 0, a handle that is never given out.
  b->document = 0;
  if (!Initialised()) return nk::kNotInitialised;
  auto doc = std::make_unique<Document>();
  doc->fileName = b->fileName;
  doc->file = std::fopen(b->fileName, "rb");
  if (!doc->file) return nk::kCannotOpen;
  doc->raw.reset(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
  if (!doc->raw) return nk::kNoMemory;
  if (int32_t rc = OpenRaw(*doc); rc != nk::kOk) return rc;
  doc->facts = ReadFileFacts(doc->file);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Asked again under the lock, because the last Terminate may have run while the file was being
  // opened, and a document added now would outlive it.
  if (g_initialised == 0) return nk::kNotInitialised;
  uint32_t handle;
  // Skips 0 and handles still in use once the counter has wrapped. The first handle given out is
  // 0x4E4B0001.
  do {
    handle = ++g_nextDocument;
  } while (handle == 0 || g_documents.count(handle));
  g_documents.emplace(handle, std::move(doc));
  b->document = handle;
  return nk::kOk;
}

int32_t Close(void *block) {
  auto *b = Checked<nk::CloseBlock>(block);
  if (!b || !AllZero(b->reserved, 3)) return nk::kBadBlock;
  std::unique_ptr<Document> doc;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_documents.find(b->document);
    if (it == g_documents.end()) return nk::kBadDocument;
    doc = std::move(it->second);
    g_documents.erase(it);
  }
  return nk::kOk;  // the document is freed outside the lock
}

int32_t ImageInfo(void *block) {
  auto *b = Checked<nk::ImageInfoBlock>(block);
  if (!b || b->reserved != 0) return nk::kBadBlock;
  Document *doc = Find(b->document);
  if (!doc) return nk::kBadDocument;
  b->width = doc->width;
  b->height = doc->height;
  b->bytesPerSample = 2;
  b->colourModel = doc->channels == 1 ? nk::kModelGrey : nk::kModelRgb;
  b->further = doc->rawBits;
  b->dpi = doc->facts.dpi;
  return nk::kOk;
}

// The full image is counted last: with two previews, images 1 and 2 are the previews and 3 is the
// full image.
uint32_t StoredCount(const Document &doc) { return static_cast<uint32_t>(doc.facts.previews.size()) + 1; }

int32_t CountStored(void *block) {
  auto *b = Checked<nk::CountBlock>(block);
  if (!b || !AllZero(b->reserved, 7)) return nk::kBadBlock;
  b->count = 0;
  Document *doc = Find(b->document);
  if (!doc) return nk::kBadDocument;
  b->count = StoredCount(*doc);
  return nk::kOk;
}

int32_t StoredInfo(void *block) {
  auto *b = Checked<nk::StoredInfoBlock>(block);
  if (!b || !AllZero(b->reserved, 2)) return nk::kBadBlock;
  Document *doc = Find(b->document);
  if (!doc) return nk::kBadDocument;
  if (b->image < 1 || b->image > StoredCount(*doc)) return nk::kBadImage;
  if (b->image <= doc->facts.previews.size()) {
    const Preview &p = doc->facts.previews[b->image - 1];
    b->width = p.width;
    b->height = p.height;
    b->bytesPerSample = 1;
    b->colourModel = nk::kModelRgb;
    b->further = 8;
  } else {
    b->width = doc->width;
    b->height = doc->height;
    b->bytesPerSample = 2;
    b->colourModel = doc->channels == 1 ? nk::kModelGrey : nk::kModelRgb;
    b->further = doc->rawBits;
  }
  return nk::kOk;
}

int32_t DecodeFull(Document &doc, const nk::DecodeBlock &b) {
  // The buffer must match exactly: 6000 x 4000 in RGB needs 144,000,000 bytes. The product is
  // formed in 64 bits.
  const uint64_t need = uint64_t(doc.width) * doc.height * doc.channels * 2;
  if (b.width != doc.width || b.height != doc.height || b.bufferSize != need) return nk::kBadImage;
  // The LibRaw object is used for one decode per opening, so a further one recycles it and opens
  // the file again, which also clears dataError.
  if (doc.processed) {
    doc.raw->recycle();
    doc.processed = false;
    if (OpenRaw(doc) != nk::kOk) return nk::kDecodeFailed;
  }
  // Set before decoding starts, so a failed or cancelled attempt also forces a reopen next time.
  doc.processed = true;
  doc.cancelled = false;
  doc.abort = b.abort;
  // Clears the callback on every way out, so it is not called after this command has returned.
  struct Detach {
    Document &d;
    ~Detach() { d.abort = nullptr; }
  } detach{doc};
  int rc = doc.raw->unpack();
  // Tested before the general failure, because a cancelled run also returns something other than
  // success.
  if (doc.cancelled || rc == LIBRAW_CANCELLED_BY_CALLBACK) return nk::kCancelled;
  if (rc == LIBRAW_UNSUFFICIENT_MEMORY) return nk::kNoMemory;
  if (rc != LIBRAW_SUCCESS || doc.dataError) return nk::kDecodeFailed;
  rc = doc.raw->dcraw_process();
  if (doc.cancelled || rc == LIBRAW_CANCELLED_BY_CALLBACK) return nk::kCancelled;
  if (rc == LIBRAW_UNSUFFICIENT_MEMORY) return nk::kNoMemory;
  if (rc != LIBRAW_SUCCESS || doc.dataError) return nk::kDecodeFailed;
  int w = 0, h = 0, colours = 0, bps = 0;
  doc.raw->get_mem_image_format(&w, &h, &colours, &bps);
  // The caller's buffer was checked against the size found at opening, so the processed image must
  // still have that size before it is copied.
  if (uint32_t(w) != doc.width || uint32_t(h) != doc.height || uint32_t(colours) != doc.channels || bps != 16)
    return nk::kDecodeFailed;
  // The stride is in bytes, and the final 0 asks for red first instead of blue.
  if (doc.raw->copy_mem_image(b.buffer, static_cast<int>(doc.width * doc.channels * 2), 0) != LIBRAW_SUCCESS)
    return nk::kDecodeFailed;
  // LibRaw delivers samples in the host's byte order, so a big-endian host swaps each pair.
  if constexpr (std::endian::native == std::endian::big) {
    auto *p = static_cast<uint8_t *>(b.buffer);
    for (uint64_t i = 0; i + 1 < need; i += 2) std::swap(p[i], p[i + 1]);
  }
  return nk::kOk;
}

int32_t Decode(void *block, bool stored) {
  auto *b = Checked<nk::DecodeBlock>(block);
  if (!b || b->reserved1 || b->reserved2 || b->reserved3 || !b->buffer) return nk::kBadBlock;
  // The plain decode command has no image number, so the field must be 0 there.
  if (!stored && b->image != 0) return nk::kBadBlock;
  Document *doc = Find(b->document);
  if (!doc) return nk::kBadDocument;
  // The last stored image is the full one and takes the same path as the plain command.
  if (!stored || b->image == StoredCount(*doc)) return DecodeFull(*doc, *b);
  if (b->image < 1 || b->image > doc->facts.previews.size()) return nk::kBadImage;
  const Preview &p = doc->facts.previews[b->image - 1];
  if (b->width != p.width || b->height != p.height) return nk::kBadImage;
  return DecodePreview(doc->file, p, static_cast<uint8_t *>(b->buffer), b->bufferSize, b->abort);
}

int32_t Dispatch(uint32_t command, void *block) {
  switch (command) {
    case nk::kInitialise: return Initialise(block);
    case nk::kTerminate: return Terminate(block);
    case nk::kOpen: return Open(block);
    case nk::kClose: return Close(block);
    case nk::kImageInfo: return ImageInfo(block);
    case nk::kDecodeImage: return Decode(block, false);
    case nk::kStoredImageInfo: return StoredInfo(block);
    case nk::kDecodeStoredImage: return Decode(block, true);
    case nk::kCountStoredImages: return CountStored(block);
    default: return nk::kBadBlock;
  }
}

}  // namespace

}  // namespace nkbrowse

extern "C" __attribute__((visibility("default"))) int32_t NK_CALL Nkfl_Entry(uint32_t command, void *block) {
  try {
    return nkbrowse::Dispatch(command, block);
  } catch (const std::bad_alloc &) {
    // Stands before the catch-all, since handlers are tried in order and memory failures have
    // their own status.
    return nk::kNoMemory;
  } catch (...) {
    return nk::kFailed;
  }
}
