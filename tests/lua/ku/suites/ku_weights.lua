-- Weighted picks, channel parameters and addresses (worker 0).
local env = dofile(GetResourceFolder("tests\\ku_env.lua"))
local function put(name, text) write(env.files .. "/wcx/" .. name, text) end
local rand = ku.Rand
local function over(n, fn)
  local out = {}
  for i = 0, n - 1 do
    ku.Rand = function() return i end
    local v = fn()
    out[#out + 1] = v == nil and "<nil>" or v
  end
  ku.Rand = rand
  return out
end
local function count(list, v)
  local n = 0
  for _, x in ipairs(list) do if x == v then n = n + 1 end end
  return n
end

-- Every draw names a CDN, even when the weights leave slots empty.
for _, weights in ipairs({ '{"com": 0.71, "ronghe": 0.29}', '{"com": 0.333, "ronghe": 0.333}' }) do
  put("CDNDefine.json", weights)
  local got = over(100, ku.GetCDNChannel)
  eq("no empty CDN slot " .. weights, count(got, "<nil>"), 0)
  eq("every draw a CDN " .. weights, count(got, "com") + count(got, "ronghe"), 100)
end
put("CDNDefine.json", "not json")
eq("CDN default", ku.GetCDNChannel(), "com")

put("ChannelDefine.json", '{"xunlei": 0.3, "alipcdn": 0.7}')
eq("channel share", count(over(100, ku.GetInstallChannel), "xunlei"), 30)
put("ChannelDefine.json", '{"a": 0.005, "b": 0.009}')
eq("channel weights too small", ku.GetInstallChannel(), "xunlei")
put("ChannelDefine.json", "{")
eq("channel bad JSON", ku.GetInstallChannel(), "xunlei")

-- The runner suffix: letters, digits, "_" and "-" only.
put("LaunchDefine.json", '{"x64_b": 1}')
eq("suffix", ku.GetLaunchExtraInfo(), "x64_b")
put("LaunchDefine.json", '{"x64_b": 0.5}')
local picks = over(100, ku.GetLaunchExtraInfo)
check("half the draws plain", count(picks, "x64_b") == 50 and count(picks, "") == 50, count(picks, ""))
for _, bad in ipairs({ "../../x", "a b", "x\\\\y", "a.exe c" }) do
  put("LaunchDefine.json", '{"' .. bad .. '": 1}')
  eq("hostile suffix " .. bad, ku.GetLaunchExtraInfo(), "")
end

-- Channel parameters.
local cases = {
  { "xunleinew2", "update", "xunleinew -dlsdkversion XY_VERSION_202405" },
  { "r2uvadirod", "update", "cdn" }, { "r2uvadirod", "repair", "r2uvadirod" },
  { "alipcdn", "editor", "xunlei" }, { "other", "update", "xunlei" }, { "other", "editor", "xunlei" },
}
for _, c in ipairs(cases) do eq("channel " .. c[1] .. " " .. c[2], ku.ChannelParam(c[1], c[2]), c[3]) end
local own = ku.ChannelParam("other x", "repair")
check("a channel's own name is one value", type(own) == "table" and own[1] == "other x")
local wine = util.IsInWineEnv
util.IsInWineEnv = function() return true end
eq("xunleinew2 under Wine", ku.ChannelParam("xunleinew2", "update"), "xunlei")
util.IsInWineEnv = wine

-- The seed names are the global table the three instances share.
check("seed names are the global table", type(EnumRepairModule) == "table"
      and EnumRepairModule.wcxdno_ronghe == "clienti_dno_hrcdn_data"
      and EnumRepairModule.mapeditor == "mapeditor_data", EnumRepairModule)

-- Seed and backup addresses.
eq("seed", ku.GetSeedUrl("wcx", "clienti_data", ""), "https://cdn.quill-marsh.example/wcx/clienti_data.xml")
eq("lite seed", ku.GetSeedUrl("wcxlow", "clienti_lite_data", ""),
   "https://cdn.quill-marsh.example/wcxlite/clienti_lite_data.xml")
local classic = util.GetIsClassic
util.GetIsClassic = function() return true end
eq("classic seed", ku.GetSeedUrl("wcxdno", "clienti_dno_data", ""),
   "https://cdn.quill-marsh.example/wcxdno/clienti_dno_data_rqo.xml")
eq("no classic editor seed", ku.GetSeedUrl("mapeditor", "mapeditor_data", ""),
   "https://cdn.quill-marsh.example/wcx/mapeditor_data.xml")
util.GetIsClassic = classic
eq("backup", ku.GetBackUpUrl("https://cdn.quill-marsh.example/wcx/a.xml"), "https://oss1.quill-marsh.example/wcx/a.xml")
eq("no backup", ku.GetBackUpUrl("https://other.example/a.xml"), nil)
local total, dl = ku.GetEditorSize()
check("editor size from the seed", total == 1234 and dl == 56, total)
