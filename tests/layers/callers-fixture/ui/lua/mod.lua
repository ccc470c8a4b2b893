-- Fixture of check_callers.py: each rule broken once.
mod = {}
function mod.Called() return 1 end
function mod.Uncalled() return mod.Called() end   -- no caller: named
function mod.PostedByNative() return 2 end        -- the native side posts its name
local function OnlyInAComment() end               -- OnlyInAComment() would call it
function mod.ListedAndCalledNow() end
function mod.ListedOnPurpose() end
mod.ByPage = function() end                        -- the page calls it by name
function mod.OnlyATestCallsIt() end
print(mod.ListedAndCalledNow)
mod["Made" .. "AtRunTime"] = function() end    -- the page calls it by its whole name
