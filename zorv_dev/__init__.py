"""What the tests, the fuzz targets, the benchmarks and the demo share in Python, imported by all of them as
`zorv_dev.NAME`: the registry of the module's functions, the lossy stream's layout, the independent NumPy
references and the kinds of lzma streams.

The development environment finds it by the repository's folder (the Makefile writes it into a .pth file of each
virtual environment it makes); the module itself never imports it, and the wheel does not hold it.
"""
