local low = {}
local high_module = require("high")
function low.Call() return high.Top() end
return low
