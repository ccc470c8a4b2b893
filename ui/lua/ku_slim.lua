-- Slimming the main game's files through its slimming tool: the switches,
-- the slimming with its upload, the revert and the tool's queries.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
return function(ku, shared)
  local Command, Start, status, Release64 = shared.Command, shared.Start, shared.status, shared.Release64
  local kBadValue, RepairHome = shared.kBadValue, shared.RepairHome

  function ku.IsSlimVrelOpen()
    if ku.IsMiniClient() then return false end
    return ku.GetSlimInfo().slim_open == 1
  end

  function ku.IsSlimRepairOpen()
    if ku.IsMiniClient() then return false end
    return ku.GetSlimInfo().slim_repair == 1
  end

  local function SlimHome(home)
    home = home or status.HomeDir
    if home == nil then return nil end
    return RepairHome(home)
  end

  local function RunSlim(home, parts, wait, env)
    ku.CleanUp()
    local params = Command(parts)
    if params == nil then return nil end
    local dir = Release64(util.NormalizeDir(home))
    local _, code = Start(dir .. "ClientSlim.exe", params, dir, 0, wait, nil, wait, env)
    return code
  end

  -- The account given for the upload goes in the tool's environment; the
  -- command line keeps an empty value in its place.
  function ku.RunVrelSlim(home, glp)
    if not ku.IsSlimVrelOpen() then return false, "瘦身功能暂未开启" end
    home = SlimHome(home)
    if home == nil then return false, "未设置游戏目录" end
    local env = nil
    if glp ~= nil and glp ~= "" then
      if tostring(glp):find("%c") then return false, kBadValue end
      env = { QM_GAME_GLP = tostring(glp) }
    end
    local code = RunSlim(home, { "-target-dir", { home }, "-slim_and_upload", "-glp", { "" }, "-vrb-product", 15 }, false, env)
    if code == nil then return false, kBadValue end
    return true, "瘦身成功"
  end

  function ku.RunSlimRevert(home)
    home = SlimHome(home)
    if home == nil then return 1 end
    local code = RunSlim(home, { "-target-dir", { home }, "-revert" }, true)
    return code == 0 and 0 or 3
  end

  local function SlimQuery(home, word, none)
    home = SlimHome(home)
    if home == nil then return none end
    return RunSlim(home, { word }, true) or none
  end

  function ku.CheckSlimState(home) return SlimQuery(home, "-check_state", 1) end
  function ku.GetSlimAdvice(home) return SlimQuery(home, "-get_advice", 1) end
  function ku.GetEstimateSlimSize(home) return SlimQuery(home, "-get_slim_size", -1) end
end
