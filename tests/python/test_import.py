import importlib


def test_extension_imports_from_the_package():
    module = importlib.import_module("ombrel_framework._ombrel")
    assert module.__name__ == "ombrel_framework._ombrel"
