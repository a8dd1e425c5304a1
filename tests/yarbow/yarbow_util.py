import json


def stored(path):
    """The bytes of a vector file and its parsed map."""
    with open(path, "rb") as f:
        data = f.read()
    return data, json.loads(data)


def as_stored(vector):
    """The list a vector is stored as (float32 values widened, or the plain list)."""
    return [float(x) if not isinstance(x, int) else x for x in vector.tolist()]
