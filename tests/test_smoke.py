import zorv_cpp


def test_imports():
    assert zorv_cpp.__doc__ is None
