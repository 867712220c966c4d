"""The README's code blocks marked `python runnable` run as written, each on its own."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def runnable_blocks():
    if not README.is_file():
        return []
    text = README.read_text()
    blocks = []
    for m in re.finditer(r"^```python runnable\n(.*?)^```$", text, re.M | re.S):
        line = text.count("\n", 0, m.start()) + 2  # the block's first line of code
        blocks.append(pytest.param(m.group(1), line, id=f"README.md:{line}"))
    return blocks


BLOCKS = runnable_blocks()


def test_the_readme_has_runnable_blocks():
    if not README.is_file():
        pytest.skip("no README.md beside the tests")
    assert BLOCKS, "the marker `python runnable` was lost"


@pytest.mark.parametrize("code, line", BLOCKS)
def test_readme_block_runs_as_written(code, line, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # compiled with its own line numbers, so that a traceback points into README.md
    exec(compile("\n" * (line - 1) + code, str(README), "exec"), {"__name__": "__readme__"})
