-- Redirects of net.HttpHead: within the service hosts on https they are
-- followed; to http, or off the service hosts, never (the test's listener
-- sees no connection).
local headers = net.HttpHead("https://cdn.quill-marsh.example/redir/ok")
check("redirect within the service hosts followed",
      headers ~= nil and headers:find(" 302") ~= nil and headers:find(" 200") ~= nil, headers)
eq("redirect from https to http", net.HttpHead("https://cdn.quill-marsh.example/redir/down"), nil)
eq("redirect off the service hosts", net.HttpHead("https://cdn.quill-marsh.example/redir/off"), nil)
eq("a chain that comes down to http later", net.HttpHead("https://cdn.quill-marsh.example/redir/chain"), nil)
