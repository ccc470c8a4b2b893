-- The weight files the publisher serves and the draws over them: the
-- runner's suffix, the download channel and CDN, the slimming switches;
-- and the channel words each of the game's tools gets.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local ffi = require("ffi")
local C = ffi.C
local json = require("json")

return function(ku, shared)
  local InWine = shared.InWine

  -- The weight file's names drawn into 100 slots, each floor(weight x 100)
  -- times; a slot left empty gives nil.
  local function WeightSlots(obj)
    local slots = {}
    for name, weight in pairs(obj) do
      local n = math.floor((tonumber(weight) or 0) * 100 + 1e-9)
      for _ = 1, n do
        if #slots < 100 then slots[#slots + 1] = name end
      end
    end
    return slots
  end

  -- The draw's source of numbers.
  function ku.Rand()
    C.qm_srand()
    return C.qm_rand()
  end

  local function Draw(n)
    return ku.Rand() % n
  end
  ku.WeightSlots = WeightSlots

  local function FetchWeights(name)
    local url = (util.IsInInner() and ku.INNER_BASE or ku.UPDATE_BASE.wcx) .. name
    local text = net.CurlGet(url)
    if type(text) ~= "string" or text == "" then return nil end
    local ok, obj = pcall(json.decode, text)
    if not ok or type(obj) ~= "table" then
      print("Error decoding JSON:", name)
      return nil
    end
    return obj
  end

  -- A runner suffix can name only a file beside the runner.
  local function SafeSuffix(s)
    return type(s) == "string" and s:match("^[A-Za-z0-9_%-]*$") ~= nil
  end

  function ku.GetLaunchExtraInfo()
    local obj = FetchWeights("LaunchDefine.json")
    if obj == nil then return "" end
    local slots = WeightSlots(obj)
    local suffix = slots[Draw(100) + 1] or ""
    if not SafeSuffix(suffix) then
      Log("runner suffix refused")
      return ""
    end
    return suffix
  end

  -- The value after "-dlchannel": the table's fixed words, or {value} for the
  -- channel's own name.
  local kChannelColumns = {
    r2uvadirod = { update = "cdn", repair = "r2uvadirod", editor = "cdn" },
    yunfan = { update = "yunfan", repair = "yunfan", editor = "yunfan" },
    alipcdn = { update = "alipcdn", repair = "alipcdn", editor = "xunlei" },
    xunleinew = { update = "xunleinew", repair = "xunleinew", editor = "xunleinew" },
    xunleinew2 = { update = "xunleinew -dlsdkversion XY_VERSION_202405",
                   repair = "xunleinew -dlsdkversion XY_VERSION_202405",
                   editor = "xunleinew -dlsdkversion XY_VERSION_202405" },
  }

  function ku.ChannelParam(channel, column)
    local row = kChannelColumns[channel]
    if row ~= nil then
      if (channel == "xunleinew" or channel == "xunleinew2") and InWine() then return "xunlei" end
      return row[column]
    end
    if column == "repair" then return { channel } end
    return "xunlei"
  end

  function ku.GetInstallChannel()
    local obj = FetchWeights("ChannelDefine.json")
    if obj == nil then return "xunlei" end
    local slots = WeightSlots(obj)
    if #slots == 0 then return "xunlei" end
    return slots[Draw(#slots) + 1]
  end

  -- Every slot names a CDN: the draw is over the filled slots only.
  function ku.GetCDNChannel()
    local obj = FetchWeights("CDNDefine.json")
    if obj == nil then return "com" end
    local slots = WeightSlots(obj)
    if #slots == 0 then return "com" end
    return slots[Draw(#slots) + 1]
  end

  function ku.GetSlimInfo()
    return FetchWeights("SlimDefine.json") or {}
  end
end
