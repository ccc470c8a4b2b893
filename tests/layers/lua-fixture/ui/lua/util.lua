local util = {}
function util.Base() return util.More() end
return util
