"""Shared coding records: the chunk record, the language names and the token ratio."""

from __future__ import annotations

from dataclasses import asdict, dataclass, field
from enum import Enum
from typing import Any, Optional

# Estimated tokens per character of numbered chunk content.
TOKENS_PER_CHAR_RATIO = 0.25


class FileLanguage(str, Enum):
    PYTHON = "python"
    JAVASCRIPT = "javascript"
    TYPESCRIPT = "typescript"
    JAVA = "java"
    CPP = "cpp"
    C = "c"
    CSHARP = "csharp"
    GO = "go"
    RUST = "rust"
    RUBY = "ruby"
    PHP = "php"
    SWIFT = "swift"
    KOTLIN = "kotlin"
    HTML = "html"
    CSS = "css"
    SQL = "sql"
    SHELL = "shell"
    YAML = "yaml"
    JSON = "json"
    TOML = "toml"
    MARKDOWN = "markdown"
    XML = "xml"
    TEXT = "text"
    OTHER = "other"

    def __str__(self) -> str:
        return self.value


@dataclass(kw_only=True)
class CodeChunk:
    """One semantic unit of a source file."""

    hash_id: str
    content: str
    type: str
    name: str
    start_line: int
    end_line: int
    language: str
    token_count: int = 0
    signature: Optional[str] = None
    parameters: list[dict[str, Any]] = field(default_factory=list)
    return_type: Optional[str] = None
    calls: list[dict[str, Any]] = field(default_factory=list)
    external_imports: list[str] = field(default_factory=list)
    summary: str = ""
    keywords: list[str] = field(default_factory=list)
    embedding_id: Optional[str] = None

    def to_dict(self) -> dict[str, Any]:
        """The chunk as a plain map of its fields."""
        return asdict(self)
