import io
import re
import zipfile

import numpy as np
import pytest
from PIL import Image

import tiv
import tiv.pillow  # noqa: F401  (registers the plugins)
from conftest import data

EMF = data("emf", "inkscape__shapes.emf")
WMF = data("wmf", "inkscape__shapes.wmf")
PSD = data("psd", "psdtools__hidden-layer.psd")


@pytest.fixture(scope="module")
def klf(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("klf") / "one.klf")
    y, x = np.mgrid[0:20, 0:30]
    tiv.save(path, np.stack([x * 8, y * 12, x + y], axis=2).astype(np.uint8), quality=100)
    return path


@pytest.mark.parametrize("name,fmt", [(EMF, "EMF"), (WMF, "WMF"), (PSD, "PSD"), ("klf", "KLF"),
                                      (data("psd", "psdtools__descriptors__stroke-color-descriptors-gray.psd"), "PSD")],
                         ids=["emf", "wmf", "psd", "klf", "grey-psd"])
def test_plugin_gives_the_library_pixels(name, fmt, request):
    path = request.getfixturevalue("klf") if name == "klf" else name
    want = tiv.open(path)
    for source in (path, io.BytesIO(open(path, "rb").read())):
        with Image.open(source) as im:
            assert im.format == fmt
            assert im.mode == ("L" if want.ndim == 2 else "RGB")
            assert np.array_equal(np.asarray(im), want)


def test_metafiles_at_a_chosen_dpi():
    for path in (WMF, EMF):
        with Image.open(path) as im:
            at96 = np.asarray(im).astype(np.int32)
            im.load(dpi=192)
            assert im.size == (at96.shape[1] * 2, at96.shape[0] * 2) and im.info["dpi"] == (192, 192)
            # The larger drawing, halved again, is the same picture.
            halved = np.asarray(im.resize(at96.shape[1::-1], Image.BOX)).astype(np.int32)
            assert np.abs(halved - at96).mean() < 12


def test_psd_layers_through_pillow():
    with Image.open(PSD) as im:
        layers = im.tiv_layers
    want = tiv.open(PSD, layered=True).layers
    assert [(l.name, l.position, l.visible) for l in layers] == [(l.name, l.position, l.visible) for l in want]
    assert all(np.array_equal(a.mask, b.mask) for a, b in zip(layers, want))


def make_docx(emf_bytes):
    """A minimal word-processing document with one EMF picture."""
    buf = io.BytesIO()
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
         'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' \
         'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' \
         'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" ' \
         'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="emf" ContentType="image/x-emf"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
                   '2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/_rels/document.xml.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'relationships"><Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/'
                   '2006/relationships/image" Target="media/image1.emf"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0"?><w:document %s><w:body><w:p><w:r><w:drawing><wp:inline>'
                   '<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="rId7"/></pic:blipFill>'
                   '</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:body></w:document>'
                   % ns)
        z.writestr("word/media/image1.emf", emf_bytes)
    return buf.getvalue()


def test_emf_inside_a_docx_is_rendered():
    emf = open(EMF, "rb").read()
    with zipfile.ZipFile(io.BytesIO(make_docx(emf))) as z:
        embed = re.search(r'r:embed="(\w+)"', z.read("word/document.xml").decode()).group(1)
        rels = z.read("word/_rels/document.xml.rels").decode()
        target = re.search(r'Id="%s"[^>]*Target="([^"]+)"' % embed, rels).group(1)
        picture = z.read("word/" + target)
    with Image.open(io.BytesIO(picture)) as im:
        assert im.format == "EMF"
        pixels = np.asarray(im.convert("RGB"))
    assert np.array_equal(pixels, tiv.open(EMF))
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 2  # a drawing, not a blank page


def test_other_files_are_left_to_pillow(tmp_path):
    path = str(tmp_path / "plain.png")
    Image.new("RGB", (5, 4), (1, 2, 3)).save(path)
    with Image.open(path) as im:
        assert im.format == "PNG"
    junk = io.BytesIO(b"8BPS" + b"\0" * 60)
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(junk)
    # FlashPix stays with Pillow's own reader until the library's open reads it.
    with Image.open(data("fpx", "im__fpx__input_256.fpx")) as im:
        assert im.format == "FPX" and type(im).__module__ == "PIL.FpxImagePlugin"
        im.load()


@pytest.fixture(scope="module")
def pac(tmp_path_factory):
    """A Photo CD image pac whose Base/16, Base/4 and Base images (sectors 4,
    23 and 96) hold a picture: luminance rising to the right, flat chroma."""
    sector = 2048
    data = bytearray(96 * sector + 768 * 512 * 3 // 2)
    data[sector:sector + 7] = b"PCD_IPI"
    for start, w, h in ((4, 192, 128), (23, 384, 256), (96, 768, 512)):
        luma = bytes((x * 200 // w) + 20 for x in range(w))
        off = start * sector
        for _ in range(h // 2):
            data[off:off + 2 * w] = luma * 2
            data[off + 2 * w:off + 3 * w] = bytes([156]) * (w // 2) + bytes([137]) * (w // 2)
            off += 3 * w
    path = str(tmp_path_factory.mktemp("pcd") / "pac.pcd")
    with open(path, "wb") as f:
        f.write(data)
    return path


@pytest.mark.parametrize("resolution,size", [(0, (192, 128)), (1, (384, 256)), (2, (768, 512)), (4, (768, 512))])
def test_photo_cd_resolutions(pac, resolution, size):
    pixels = tiv.open(pac, pcd_resolution=resolution)
    assert pixels.shape[1::-1] == size
    assert pixels[:, -1].mean() > pixels[:, 0].mean() + 100  # the picture, not a blank


def test_photo_cd_plugin_and_draft(pac):
    with Image.open(pac) as im:
        assert im.format == "PCD" and im.size == (768, 512)
        assert np.array_equal(np.asarray(im), tiv.open(pac))
    with Image.open(pac) as im:
        im.draft("RGB", (300, 200))
        assert im.size == (384, 256)
        assert np.array_equal(np.asarray(im), tiv.open(pac, pcd_resolution=1))
