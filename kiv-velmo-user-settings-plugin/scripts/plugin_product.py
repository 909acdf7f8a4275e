"""The sample product (it carries the one product id the user settings plug-in
serves, the effects its handlers write where they write them and the clear
dialogue and custom content modes), and readers of the images the hub writes.

usage: plugin_product.py <ProductConfiguration.xml> <output.xml>
  writes the document and prints the product id, the speakers' source bus and
  every bus id, upper case, separated by blanks.
"""
import struct
import sys
import uuid
import xml.etree.ElementTree as ElementTree
import zlib

PTM_NS = "http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel"
KIV_NS = "http://schemas.kiv-audio.example/Kiv/Audio"
PTM = "{%s}" % PTM_NS
PRODUCT = "12FB5B40-AEF8-44CF-B007-6988E058AC12"
CLEAR_DIALOGUE = "5FD174BA-222F-48F8-9E7D-114E0720E478"
CONTENT_MODE = "3098BDE8-E75D-4839-92DC-121A0731C432"
CUSTOM_CONTENT_MODE = "0C5EB149-7AF0-4FC5-A12A-D1A1A4C95889"
GROUP_BUS = "2A64EC02-CC41-4D84-AA4C-04DB823998D0"
GEQ = "7859129E-2137-45F5-A8E1-CCB305C8CB26"
BASS = "762F6D93-0A57-4EFE-9941-81CC7B8103D2"
TREBLE = "C26F1452-E475-4015-B0B0-24FA6A90D2AD"
DIALOG = "23E45462-42A5-42E1-965B-8499592DFC10"
VIRTUALISER = "324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8"


def _text(element, path):
    return element.find(path).text.strip()


def _register_namespaces():
    for prefix, ns in (("ptm", PTM_NS), ("kiv", KIV_NS), ("ds", "http://www.w3.org/2000/09/xmldsig#"),
                       ("xsi", "http://www.w3.org/2001/XMLSchema-instance")):
        ElementTree.register_namespace(prefix, ns)


def product_document(sample_path, auto_selection_mode=None, without=None):
    """(document text, every bus id, the speakers' source bus id): the sample
    product, with another auto selection mode when one is given, and without
    the effect `without` names as (device type, effect uuid) on that endpoint."""
    _register_namespaces()
    root = ElementTree.parse(sample_path).getroot()
    if _text(root, PTM + "uuid").upper() != PRODUCT:
        raise ValueError("%s: not the plug-in's product" % sample_path)
    if auto_selection_mode is not None:
        root.find(PTM + "autoSelectionMode").text = auto_selection_mode
    for configuration in root.findall(PTM + "endpointConfigurations") if without else []:
        if _text(configuration, PTM + "endpoint/" + PTM + "deviceType") != without[0]:
            continue
        for bus in configuration.findall(PTM + "busConfigurations"):
            for sdk in bus.findall(PTM + "sdkConfigurations"):
                if _text(sdk, PTM + "sdk/" + PTM + "uuid").upper() == without[1]:
                    bus.remove(sdk)
    speaker_source = None
    for configuration in root.findall(PTM + "endpointConfigurations"):
        if _text(configuration, PTM + "endpoint/" + PTM + "deviceType") != "internalSpeaker":
            continue
        for bus in configuration.findall(PTM + "busConfigurations"):
            if _text(bus, PTM + "bus/" + PTM + "busType") == "source":
                speaker_source = _text(bus, PTM + "bus/" + PTM + "uuid").upper()
    buses = sorted({u.text.strip().upper() for bus in root.iter(PTM + "bus") for u in bus.findall(PTM + "uuid")})
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True), buses, speaker_source


def tuning_document(sample_path, without):
    """The sample tuning package without the tunings of the effect `without`
    names as (device type, effect uuid) on that endpoint."""
    _register_namespaces()
    root = ElementTree.parse(sample_path).getroot()
    for block in list(root):
        endpoint = block.find(PTM + "endpoint")
        if endpoint is None or _text(endpoint, PTM + "deviceType") != without[0]:
            continue
        groups = block.find(PTM + "requirementsGroup")
        for group in groups.findall(PTM + "sdkRequirementsGroup"):
            if _text(group, PTM + "generatedBy/" + PTM + "uuid").upper() == without[1]:
                groups.remove(group)
        if not groups.findall(PTM + "sdkRequirementsGroup"):
            root.remove(block)
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True)


def clear_dialogue_image(dump, sdk=CLEAR_DIALOGUE, content_mode=CONTENT_MODE, version=2):
    """The image of an effect for a content mode (the nil uuid: common) in a
    bus store, from the endpoint tool's dump of it; None when there is none.
    By default the clear dialogue image of its content mode."""
    values = {}
    for line in dump.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("bytes", "blob"):
            values[parts[0].upper()] = bytes.fromhex(parts[2])
    toc = values.get("{%s},2" % sdk)
    if toc is None or len(toc) < 20 or struct.unpack_from("<I", toc, 0)[0] != 2022:
        return None
    count = struct.unpack_from("<I", toc, 16)[0]
    for i in range(count):
        entry_version, mode, index, pid = struct.unpack_from("<I16sII", toc, 20 + 28 * i)
        if mode == uuid.UUID(content_mode).bytes_le and entry_version == version and index == 0:
            return values.get("{%s},%d" % (sdk, pid))
    return None


def image_problems(image, sdk=CLEAR_DIALOGUE, version=2):
    """What is wrong with a parameter image's container (by default a clear dialogue one)."""
    if image is None or len(image) < 40:
        return ["no image"]
    problems = []
    container, total = struct.unpack_from("<II", image, 0)
    if container != 3 or total != len(image):
        problems.append("container %d of size %d in %d bytes" % (container, total, len(image)))
    if image[8:12] != b"UNCO" or image[12:28] != uuid.UUID(sdk).bytes_le:
        problems.append("tag or uuid")
    if struct.unpack_from("<I", image, 28)[0] != version:
        problems.append("image version")
    if struct.unpack_from("<I", image, 32)[0] != zlib.crc32(image[:32]):
        problems.append("header CRC-32")
    if struct.unpack_from("<I", image, len(image) - 4)[0] != zlib.crc32(image[36:-4]):
        problems.append("payload CRC-32")
    return problems


def image_level(image):
    """The level of a sound clear dialogue image, else None: the field after the
    nine words of the loudness control structure."""
    if image_problems(image):
        return None
    return struct.unpack_from("<i", image, 36 + 36)[0]


if __name__ == "__main__":
    document, all_buses, speakers_source = product_document(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(document)
    print(PRODUCT, speakers_source, " ".join(all_buses))
