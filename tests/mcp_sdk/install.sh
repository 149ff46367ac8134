#!/bin/sh
# Installs the MCP TypeScript SDK into the scratch folder $1 (outside the repository) unless it is
# there already. Exit 0 when the SDK can be loaded afterwards.
exec /bin/sh "$(dirname "$0")/../../scripts/npm_scratch.sh" "$1" "@modelcontextprotocol/sdk" 1
