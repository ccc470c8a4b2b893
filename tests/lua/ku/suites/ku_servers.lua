-- Server list, merge tables and last characters (worker 5).
local G = util.UTF82GBK
local env = dofile(GetResourceFolder("tests\\ku_env.lua"))
local list = ku.GetServer()
eq("servers", #list, 2)
local a, b = list[1] or {}, list[2] or {}
local want = { isHf = 1, isClassic = 1, ip = "127.0.0.1:9001", status = 3, name = G("一区服"), group = G("推荐区"),
               id = "101", queueStatus = 0, recommendOrNew = 2, usernum = "5", extraText = 2, linkServerGroup = "1x" }
for k, v in pairs(want) do eq("first server " .. k, a[k], v) end
eq("empty merge field", b.isHf, 0)
eq("no extra text", b.extraText, 0)
eq("queue", b.queueStatus, 1)
-- A failed download falls back to the last list.
local listFile = env.files .. "/wcx/vrblist.txt"
check("hide the list", os.rename(listFile, listFile .. ".away"))
eq("servers from the last download", #ku.GetServer(), 2)
check("restore the list", os.rename(listFile .. ".away", listFile))

-- Merges: 1 -> 2 -> 3, and 3 renamed.
eq("name", ku.GetServerName(1), G("甲服"))
eq("name of an unknown id", ku.GetServerName(999), "")
eq("id", ku.GetServerId(G("乙服")), 2)
eq("id of an unknown name", ku.GetServerId("none"), 0)
for _, given in ipairs({ 1, "1", G("甲服(旧)") }) do
  local id, name, lines = ku.GetHeFuResult(given)
  eq("final id", id, 3)
  eq("final name", name, G("丙服"))
  eq("merge lines", table.concat(lines, "|"), G("甲服 乙服 2021|乙服 丙服 2022|丙服 丁服 unknown"))
end
local id, name, lines = ku.GetHeFuResult(101)
check("never merged", id == 101 and name == G("一区服") and #lines == 0)

-- Last characters: records of merged servers answer for each other; the
-- address comes from the list when the settings have none.
local t = ku.LoadXml()
t.LastPlay = { Record1 = G("甲服") .. "|123|Hero|4|1|60|0", Record2 = G("丙服") .. "|9|Other|2|0|70|1",
               IP2 = "127.0.0.9:1", Record3 = "bad|x", Record4 = G("一区服") .. "|5|Z|1|1|10|0" }
ku.SaveXml(t)
local players = ku.GetPlayerInfo()
eq("merged server answers the final one's record", (players[G("甲服")] or {}).playerId, "9")
eq("address from the settings", (players[G("丙服")] or {}).serverIP, "127.0.0.9:1")
eq("address from the list", (players[G("一区服")] or {}).serverIP, "127.0.0.1:9001")
eq("bad record", players["bad"], nil)
