"""Run the memory self-check: ``python -m brivane_mcp.kelmora``.

The self-check is an extension module, which the interpreter can neither run
with ``-m`` nor load under the name "__main__"; this launcher runs it.  Its
scratch store is the folder ``.kelmora_test_data`` of the working folder.
"""

from . import grisby

if __name__ == "__main__":
    grisby.main()
