"""Whether the fast paths are on: BRIVANE_PLAIN=1 turns every one off, and an
assertion about what only a fast path keeps (the identity of kept objects)
holds only while they are on."""
import os

FAST = os.environ.get("BRIVANE_PLAIN") != "1"
