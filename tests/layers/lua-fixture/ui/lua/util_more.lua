local util = require("util")
function util.More() return 1 end
return util
