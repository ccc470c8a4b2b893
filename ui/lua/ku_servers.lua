-- The main game's server lists (the public, in-house and reservation
-- lists), the server groups' merges and renames, and the last players.
-- A part of the main game module: ku.lua calls it for each instance (ku,
-- kumini, kudno) with the instance's table and the base's shared helpers
-- and state, so every local here is per instance. Texts are GBK at run
-- time (the build converts this UTF-8 file).
local json = require("json")

return function(ku, shared)
  local Worker, ToUtf8, Base, status = shared.Worker, shared.ToUtf8, shared.Base, shared.status

  local groups = nil  -- merge tables, once per state

  local function ServerRecord(f)
    return {
      isHf = tonumber(f[4]) or 0,
      isClassic = tonumber(f[5]) or f[5],
      ip = f[6],
      status = tonumber(f[7]) or f[7],
      name = f[8],
      group = f[9],
      id = f[10],
      queueStatus = tonumber(f[11]) or f[11],
      recommendOrNew = tonumber(f[12]) or f[12],
      usernum = f[13],
      extraText = tonumber((f[15] or ""):match("%d+")) or 0,
      linkServerGroup = f[16],
    }
  end

  function ku.ParseServerLine(line)
    return ServerRecord(util.Split(util.UTF82GBK(line), ";", true))
  end

  function ku.GetYuyueServer(file)
    local list = {}
    local f = io.open(file, "rb")
    if f == nil then return list end
    for line in f:lines() do
      local fields = util.Split(util.UTF82GBK((line:gsub("\r$", ""))), ";", true)
      if fields[8] ~= nil and fields[8] ~= "" then
        list[#list + 1] = { ip = fields[6], status = tonumber(fields[7]) or fields[7], name = fields[8],
                            group = fields[9], id = fields[10], yuyue = true }
      end
    end
    f:close()
    return list
  end

  function ku.YuyueWrapper(list)
    local url = util.IsInInner() and ku.INNER_YUYUE_URL or ku.YUYUE_URL
    if url == nil then return list end
    local file = GetCacheFolder("ku\\yy_serverlist.txt")
    util.DownloadFileMirror({ url }, file, nil, TIMEOUT)
    for _, r in ipairs(ku.GetYuyueServer(file)) do list[#list + 1] = r end
    return list
  end

  function ku.GetServer()
    local urls = { Base() .. "vrblist.txt" }
    if ku.IsInInner() and status.PubServerList == nil then
      urls = {}
      if status.InnerServerListURL ~= nil then urls[1] = status.InnerServerListURL[1] end
      urls[#urls + 1] = ku.INNER_SERVER_LIST
    end
    local file = GetCacheFolder("ku\\serverlist.txt." .. Worker())
    util.DownloadFileMirror(urls, file, nil, TIMEOUT)
    local list = {}
    local f = io.open(file, "rb")
    if f == nil then
      print("can't open file:" .. file)
    else
      for line in f:lines() do
        line = line:gsub("\r$", "")
        if line ~= "" then list[#list + 1] = ku.ParseServerLine(line) end
      end
      f:close()
    end
    list = ku.YuyueWrapper(list)
    status.ServerListCache = list
    return list
  end

  local function LoadGroups()
    if groups ~= nil then return groups end
    groups = { names = {}, merged = {}, renamed = {} }
    local url = util.IsInInner() and ku.INNER_GROUPS_URL or ku.GROUPS_URL
    local text = net.HttpGet(url) or net.CurlGet(url)
    if type(text) ~= "string" then return groups end
    local ok, list = pcall(json.decode, text)
    if not ok or type(list) ~= "table" then return groups end
    for _, g in ipairs(list) do
      local id = tonumber(g.gid)
      if id ~= nil then
        groups.names[id] = g.cname
        if g.rname ~= nil and g.rname ~= "" then groups.renamed[id] = g.rname end
        local to = tonumber(g.merged_to)
        if to ~= nil and to ~= 0 and to ~= id then groups.merged[id] = { to = to, time = g.merged } end
      end
    end
    return groups
  end

  function ku.GetServerName(id)
    local name = LoadGroups().names[tonumber(id)]
    if name == nil then return "" end
    return util.UTF82GBK(name)
  end

  function ku.GetServerId(name)
    if type(name) ~= "string" then return 0 end
    local utf8 = ToUtf8(name)
    for id, n in pairs(LoadGroups().names) do
      if n == utf8 then return id end
    end
    return 0
  end

  function ku.GetHeFuResult(server)
    local g = LoadGroups()
    local id, given
    if type(server) == "number" or (type(server) == "string" and server:match("^%d+$")) then
      id = tonumber(server)
      given = ku.GetServerName(id)
    else
      given = tostring(server)
      id = ku.GetServerId((given:gsub("%(.*%)", "")))
    end
    local lines = {}
    local seen = {}
    -- A chain is followed once around at most (a loop in the table ends it).
    while g.merged[id] ~= nil and not seen[id] do
      seen[id] = true
      local step = g.merged[id]
      lines[#lines + 1] = ku.GetServerName(id) .. " " .. ku.GetServerName(step.to) .. " " .. tostring(step.time)
      id = step.to
    end
    if g.renamed[id] ~= nil then
      lines[#lines + 1] = ku.GetServerName(id) .. " " .. util.UTF82GBK(g.renamed[id]) .. " unknown"
    end
    local name = #lines > 0 and ku.GetServerName(id) or given
    return id, name, lines
  end

  function ku.GetPlayerInfo()
    local t = ku.LoadXml()
    local map = {}
    if t == nil or t.LastPlay == nil then return map end
    for i = 1, 6 do
      local record = t.LastPlay["Record" .. i]
      if type(record) == "string" then record = util.SimpleUrlDecode(record) end
      if type(record) == "string" then
        local server, id, name, class, gender, grade =
          record:match("^([^|]*)|(%d+)|([^|]*)|(%d+)|(%d)|(%d+)|%d+$")
        if server ~= nil then
          local ip = t.LastPlay["IP" .. i]
          if type(ip) == "string" then ip = util.SimpleUrlDecode(ip) end
          if ip == nil or ip == "" then
            for _, s in ipairs(status.ServerListCache or {}) do
              if s.name == server then ip = s.ip break end
            end
          end
          map[server] = { playerId = id, name = name, class = class, gender = gender, grade = grade,
                          serverName = server, serverIP = ip }
        end
      end
    end
    local merged = {}
    for server in pairs(map) do
      local _, final = ku.GetHeFuResult(server)
      if final ~= server and map[final] ~= nil then merged[server] = map[final] end
    end
    for server, record in pairs(merged) do map[server] = record end
    return map
  end
end
