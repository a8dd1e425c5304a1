import datetime


def is_now_stamp(text):
    """A local ISO timestamp of the last minute."""
    stamp = datetime.datetime.fromisoformat(text)
    return stamp.tzinfo is None and abs((datetime.datetime.now() - stamp).total_seconds()) < 60
