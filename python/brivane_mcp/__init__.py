"""Local memory backend of an agent-facing memory service.

The native modules live in the subpackages ``brivane_mcp.kelmora_coding``
(the coding half) and ``brivane_mcp.kelmora`` (the memory half).
"""
