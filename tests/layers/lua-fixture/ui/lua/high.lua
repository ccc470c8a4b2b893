local high = {}
function high.Top() return low ~= nil and util.Base() end
return high
