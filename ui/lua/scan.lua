-- Finds installed games: the two sibling games the launcher can take over
-- (scan.ScanQMGame), the other games reported with the gather data
-- (scan.ScanGame) and the game a player points to by its program
-- (scan.ManualAddGame). A game is found through its registry install key,
-- the shortcuts on the desktops, in the start menus and on the taskbar, and
-- confirmed by feature files inside the candidate folder. Reads only, except
-- scan.RmLnksInDir.
--
-- Shortcuts here are desktop entries: a listed "name.desktop" is matched as
-- "name.lnk" (the patterns name Windows shortcut files) and handed on under
-- its real name, which the shortcut exports read and the file functions
-- remove.
local scan = {}

local kSiblings = {
  zq = {
    subKey = "SOFTWARE\\Harrowin\\Cobbleway\\zq",
    valueName = "Install_Dir",
    dirTail = "",
    shortcutRegs = { ".*松烟旧梦.*%.lnk$" },
    midFolderRegs = { ".*松烟旧梦.*" },
    feature = { "program\\bin\\Release\\QuorvRunner.exe" },
    exe = "Launcher.exe",
  },
  gxvj = {
    subKey = "SOFTWARE\\Harrowin\\Cobbleway\\gxvj",
    valueName = "Install_Dir",
    dirTail = "",
    shortcutRegs = { ".*碧城遗卷.*%.lnk$" },
    midFolderRegs = { ".*碧城遗卷.*" },
    feature = { "program\\bin\\Release\\VjClient.exe" },
    exe = "Launcher.exe",
  },
}

-- Games of this and other publishers whose presence goes with the gather
-- data.
scan.games = {
  gxvj = kSiblings.gxvj,
  lanting = {
    subKey = "SOFTWARE\\Meadowlark\\Lanting",
    valueName = "InstallPath",
    dirTail = "",
    shortcutRegs = { ".*兰亭夜话.*%.lnk$" },
    midFolderRegs = { ".*兰亭夜话.*" },
    feature = { "bin\\lanting.exe" },
    exe = "bin\\lanting.exe",
  },
  frostline = {
    subKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Frostline",
    valueName = "UninstallString",
    dirTail = "uninst.exe",
    shortcutRegs = { ".*霜线.*%.lnk$", ".*frostline.*%.lnk$" },
    midFolderRegs = { ".*霜线.*" },
    feature = { "frostline.exe", "data\\pack0.dat" },
    exe = "frostline.exe",
  },
  tidewalk = {
    subKey = "",
    valueName = "",
    dirTail = "",
    shortcutRegs = { ".*潮行者.*%.lnk$" },
    midFolderRegs = { ".*潮行者.*" },
    feature = { "TideWalk.exe" },
    exe = "TideWalk.exe",
  },
}

-- Games without feature files: title keywords of desktop shortcuts.
scan.scgames = {
  inkhollow = { "墨谷" },
  lanternfair = { "灯会", "Lantern Fair" },
}

-- Games of another company's store: a keyword of desktop internet shortcuts.
scan.steamgames = {
  cloudferry = { "Cloud Ferry" },
}

local initialized = false

function scan.Init()
  if initialized then return end
  initialized = true
  scan.deskTopPath = util.SHGetFolderPath(0x0000)
  scan.publicDeskTopPath = util.SHGetFolderPath(0x0019)
  scan.startMenuPath = util.SHGetFolderPath(0x0002)
  scan.publicStartMenuPath = util.SHGetFolderPath(0x0017)
  scan.taskbarPath = util.SHGetFolderPath(0x001a)
  if scan.taskbarPath ~= nil then
    scan.win7TaskbarPath = scan.taskbarPath .. "\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar"
    scan.xpTaskbarPath = scan.taskbarPath .. "\\Microsoft\\Internet Explorer\\Quick Launch"
  end
end

-- The name a listed file is matched by: a desktop entry counts as a shortcut.
local function MatchName(name)
  local lower = util.GbkLower(name)
  local stem = lower:match("^(.*)%.desktop$")
  if stem ~= nil then return stem .. ".lnk" end
  return lower
end

function scan.ScanUnderDir(dir, patterns, flag)
  if dir == nil or patterns == nil or #patterns == 0 then return nil end
  if not util.DirExists(dir) then return nil end
  local lowered = {}
  for i, p in ipairs(patterns) do lowered[i] = util.GbkLower(p) end
  local out = {}
  for _, e in ipairs(util.ListDir(dir)) do
    local name = e.name
    local wanted = (flag == 0 and not e.isDir) or (flag == 1 and e.isDir) or (flag ~= 0 and flag ~= 1)
    if wanted and name ~= "" and name ~= "." and name ~= ".." then
      local candidate = e.isDir and util.GbkLower(name) or MatchName(name)
      for _, p in ipairs(lowered) do
        if candidate:find(p) ~= nil then
          out[#out + 1] = dir .. "\\" .. name
          break
        end
      end
    end
  end
  if #out == 0 then return nil end
  return out
end

function scan.FileExists(file)
  if file == nil or not util.FileExists(file) then return false end
  if util.GbkLower(file):sub(-4) == ".exe" then return shell.IsExe(file) end
  return true
end

function scan.GetExe(path)
  local p = util.GbkProtect(util.NormalizeFile(path))
  local name = p:match("([^\\]*)$")
  return util.GbkRestore(name or p)
end

-- The shortcut files of the places a game's shortcuts are looked for, in
-- their order.
local function ShortcutPlaces(info)
  local places = {}
  local function add(list)
    if list == nil then return end
    for _, p in ipairs(list) do places[#places + 1] = p end
  end
  add(scan.ScanUnderDir(scan.deskTopPath, info.shortcutRegs, 0))
  add(scan.ScanUnderDir(scan.publicDeskTopPath, info.shortcutRegs, 0))
  for _, menu in ipairs({ scan.startMenuPath, scan.publicStartMenuPath }) do
    add(scan.ScanUnderDir(menu, info.shortcutRegs, 0))
    for _, sub in ipairs(scan.ScanUnderDir(menu, info.midFolderRegs or {}, 1) or {}) do
      add(scan.ScanUnderDir(sub, info.shortcutRegs, 0))
    end
  end
  add(scan.ScanUnderDir(scan.win7TaskbarPath, info.shortcutRegs, 0))
  add(scan.ScanUnderDir(scan.xpTaskbarPath, info.shortcutRegs, 0))
  return places
end

local function UpperFirst(s) return s:sub(1, 1):upper() .. s:sub(2) end

function scan.ScanGameByInfo(info, withLinks)
  local candidates = {}
  local function add(dir)
    if dir == nil or dir == "" then return end
    dir = util.NormalizeDir(dir)
    candidates[util.GbkLower(dir)] = dir
  end
  if info.subKey ~= nil and info.subKey ~= "" then
    local value = util.RegGetValue(info.subKey, info.valueName)
    if value ~= nil and value ~= "" then
      local tail = info.dirTail or ""
      if tail ~= "" then
        if #value >= #tail and value:sub(-#tail) == tail then
          value = value:sub(1, #value - #tail)
        else
          print("Wrong regedit key found while reading", value, "to get", tail, ".")
          value = nil
        end
      end
      if value ~= nil and value ~= "" then add(UpperFirst(util.NormalizeDir(value))) end
    end
  end
  local links = {}
  for _, lnk in ipairs(ShortcutPlaces(info)) do
    if withLinks then links[#links + 1] = lnk end
    local target = util.GetFinalPath(lnk)
    if target ~= nil then
      local dir = util.GetDir(target)
      add(dir)
      local parent = util.GetDir(util.GbkRestore(util.GbkProtect(dir):sub(1, -2)))
      if parent ~= dir then add(parent) end
    end
  end
  local dirs = {}
  for _, dir in pairs(candidates) do
    local ok = true
    for _, f in ipairs(info.feature or {}) do
      if not scan.FileExists(dir .. f) then
        ok = false
        break
      end
    end
    if ok then dirs[#dirs + 1] = dir end
  end
  if #dirs == 0 then return nil end
  table.sort(dirs)
  return dirs, links
end

function scan.ScanGameByShortcut(shortcutRegs)
  local found = scan.ScanUnderDir(scan.deskTopPath, shortcutRegs, 0)
  if found == nil then found = scan.ScanUnderDir(scan.publicDeskTopPath, shortcutRegs, 0) end
  for _, lnk in ipairs(found or {}) do
    local target = util.GetFinalPath(lnk)
    if target ~= nil then return util.GetDir(target), scan.GetExe(target) end
  end
  return nil
end

function scan.CheckZqVersion(dirs)
  if dirs == nil then return nil end
  for i = #dirs, 1, -1 do
    if zq.GetVersion(dirs[i] .. "version.txt") == nil then table.remove(dirs, i) end
  end
  if #dirs == 0 then return nil end
  return dirs
end

function scan.ScanQMGame(withLinks)
  local result, links = {}, {}
  local dirs, zqLinks = scan.ScanGameByInfo(kSiblings.zq, withLinks)
  if dirs ~= nil then
    links.zq = zqLinks
    dirs = scan.CheckZqVersion(dirs)
    if dirs ~= nil then result.zq = { dirs = dirs, exe = "Launcher.exe" } end
  end
  local vjDirs, vjLinks = scan.ScanGameByInfo(kSiblings.gxvj, withLinks)
  if vjDirs ~= nil then
    result.gxvj = { dirs = vjDirs, exe = "Launcher.exe" }
    links.gxvj = vjLinks
  end
  return result, links
end

function scan.ScanGame()
  local result = {}
  local zqDirs = scan.CheckZqVersion((scan.ScanGameByInfo(kSiblings.zq, false)))
  if zqDirs ~= nil then result.zq = { dir = zqDirs[1], exe = "Launcher.exe" } end
  for code, info in pairs(scan.games) do
    local dirs = scan.ScanGameByInfo(info, false)
    if dirs ~= nil then result[code] = { dir = dirs[1], exe = info.exe } end
  end
  for code, words in pairs(scan.scgames) do
    local regs = {}
    for i, w in ipairs(words) do regs[i] = string.format(".*%s.*%%.lnk$", w) end
    local dir, exe = scan.ScanGameByShortcut(regs)
    if dir ~= nil then result[code] = { dir = dir, exe = exe } end
  end
  for code, words in pairs(scan.steamgames) do
    local regs = {}
    for i, w in ipairs(words) do regs[i] = string.format(".*%s.*%%.url$", w) end
    local found = scan.ScanUnderDir(scan.deskTopPath, regs, 0)
    if found == nil then found = scan.ScanUnderDir(scan.publicDeskTopPath, regs, 0) end
    if found ~= nil then result[code] = { dir = "steam", exe = "not found" } end
  end
  return result
end

function scan.AddGameByInfo(file, info)
  if type(file) ~= "string" or info.exe == nil or #file <= #info.exe then return nil end
  if file:sub(-#info.exe) ~= info.exe then return nil end
  local dir = file:sub(1, #file - #info.exe)
  for _, f in ipairs(info.features or info.feature or {}) do
    if not scan.FileExists(util.NormalizeDir(dir) .. f) then return nil end
  end
  return dir
end

function scan.ManualAddGame(file)
  local dir = scan.AddGameByInfo(file, { features = { "program\\bin\\Release\\QuorvRunner.exe" }, exe = "Launcher.exe" })
  if dir ~= nil then return { code = "zq", game = { dir = dir, exe = "Launcher.exe" } } end
  for code, info in pairs(scan.games) do
    dir = scan.AddGameByInfo(file, { features = info.feature, exe = info.exe })
    if dir ~= nil then return { code = code, game = { dir = dir, exe = info.exe } } end
  end
  return {}
end

-- Removes the player's shortcuts that point into `home`.
function scan.RmLnksInDir(home, folders)
  if home == nil then return false end
  folders = folders or { ".*" }
  local function pointsIn(lnk)
    local target = util.GetFinalPath(lnk)
    return target ~= nil and shell.IsFileInDir(target, home)
  end
  -- Desktop entries are never pinned to a taskbar here (and running one as
  -- a verb's program would start it): removing the file is the whole job.
  local function remove(lnk) os.remove(lnk) end
  local lnkRegs = { ".*%.lnk$" }
  for _, desk in ipairs({ scan.deskTopPath, scan.publicDeskTopPath }) do
    for _, lnk in ipairs(scan.ScanUnderDir(desk, lnkRegs, 0) or {}) do
      if pointsIn(lnk) then remove(lnk) end
    end
  end
  for _, menu in ipairs({ scan.startMenuPath, scan.publicStartMenuPath }) do
    for _, sub in ipairs(scan.ScanUnderDir(menu, folders, 1) or {}) do
      for _, lnk in ipairs(scan.ScanUnderDir(sub, lnkRegs, 0) or {}) do
        if pointsIn(lnk) then
          if not shell.RmdirSafe(sub, { scan.GetExe(lnk) }) then Log("Remove dir failed.") end
          break
        end
      end
    end
  end
  for _, place in ipairs({ scan.startMenuPath, scan.publicStartMenuPath, scan.win7TaskbarPath, scan.xpTaskbarPath }) do
    for _, lnk in ipairs(scan.ScanUnderDir(place, lnkRegs, 0) or {}) do
      if pointsIn(lnk) then remove(lnk) end
    end
  end
  return true
end

return scan
