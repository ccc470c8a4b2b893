-- The speed check of a fresh installation: its cache has no "temp" folder
-- yet. The check measures the download all the same and leaves no file of
-- its own behind.
local temp = GetCacheFolder("temp\\")
check("a fresh cache has no temp folder", not util.DirExists(temp))
local speed = net.TestNetSpeed("https://cdn.quill-marsh.example/demo/hello.txt")
check("the download was measured", type(speed) == "number" and speed > 0, tostring(speed))
for _, f in ipairs({ "speed.test", "speed.test.tmp", "speed.test.tmp.tmp" }) do
  check("no " .. f .. " left", not util.FileExists(temp .. f))
end
