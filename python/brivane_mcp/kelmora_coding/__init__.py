"""The coding half: chunking, flow trees, the coding context store and the coding API."""
