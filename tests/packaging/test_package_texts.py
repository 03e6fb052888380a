"""The texts that the packages carry: the description in docs/description and the
machine-readable copyright file docs/copyright."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_description_has_a_synopsis_and_a_long_text():
    lines = (REPO / "docs" / "description").read_text().split("\n")
    synopsis, blank, long_text = lines[0], lines[1], lines[2:]
    # Debian's rules for the synopsis: one short line, no final full stop, not the name again.
    assert synopsis and len(synopsis) < 80 and not synopsis.endswith(".")
    assert not synopsis.lower().startswith(("vornel-zeradirerezer", "a ", "an ", "the "))
    assert blank == ""
    assert any(line.strip() for line in long_text)
    assert all(len(line) < 80 and "\t" not in line and line == line.rstrip() for line in long_text)
    assert long_text[-1] == "" and long_text[-2] != "", "one final line feed"


def paragraphs(text: str) -> list[dict[str, str]]:
    """The fields of each paragraph of a deb822 file; continuation lines joined with line feeds."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields: dict[str, str] = {}
        name = None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                assert name is not None, line
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                assert name and _ and name not in fields, line
                fields[name] = value.strip()
        result.append(fields)
    return result


def test_copyright_names_a_licence_text_for_every_file():
    header, *rest = paragraphs((REPO / "docs" / "copyright").read_text())
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    files = [paragraph for paragraph in rest if "Files" in paragraph]
    texts = {paragraph["License"].split("\n")[0]: paragraph["License"] for paragraph in rest
             if "Files" not in paragraph}
    assert files[0]["Files"] == "*"
    used = set()
    for paragraph in files:
        assert paragraph["Copyright"].strip(), paragraph
        short = paragraph["License"].split("\n")[0]
        used.update(re.split(r" and | or ", short))
    # Every licence named has its full text, and no text stands unused.
    assert used == set(texts)
    assert all(len(text.split("\n")) > 3 for text in texts.values())
    # The libraries linked into the command are credited.
    holders = " ".join(paragraph["Copyright"] for paragraph in files)
    assert "Unicode, Inc." in holders and "Niels Lohmann" in holders
