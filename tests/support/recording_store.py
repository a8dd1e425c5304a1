"""A stand-in memory store (or folder view) that records its calls."""


class RecordingStore:
    """A memory store (or folder view) that records every call as
    (name, args, [(keyword, value), ...]), keywords in the order given, and
    answers from `answers` (a value, or a callable given the call's arguments)."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, list(kwargs.items())))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer

        return call

    def names(self):
        """The names of the calls made, in order."""
        return [c[0] for c in self.calls]
