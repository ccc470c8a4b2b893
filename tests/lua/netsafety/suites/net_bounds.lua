-- Answers kept in memory are bounded: one announced beyond the bound fails
-- at once, and the worker goes on.
eq("CurlGet of an answer beyond the bound", net.CurlGet("https://cdn.quill-marsh.example/big/announced"), nil)
eq("a small answer after it", net.CurlGet("https://cdn.quill-marsh.example/demo/hello.txt"),
   "hello from the services double\n")
