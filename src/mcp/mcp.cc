// The MCP layer is built here.
