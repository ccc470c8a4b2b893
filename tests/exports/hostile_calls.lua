-- Every export called through the FFI with hostile arguments (null
-- pointers, negative, huge or overflowing sizes, lengths shorter than their
-- text): the launcher must stay up and the call must give its failure
-- answer. tests/exports/hostile_calls_test.cpp starts a real launcher that
-- runs the table on a worker and checks that every export the headers
-- declare has at least one row.
--
-- A row is { name, call, want }: want is the answer expected (compared with
-- ==, so a null pointer answer equals nil) or a function that judges it; an
-- export without an answer is expected to come back and nothing more.
-- log = line names the log line the call must write (the refusal its export
-- gives it); the network exports refuse without one. A call that went ahead
-- with a null argument would succeed here: the services double stands
-- behind the launcher (HOSTILE_PORT, its loopback port), so a fetch, a post
-- or a connection that ignored the null answers "done".
-- { name, call, any = why } is a call whose answer cannot be wrong (no
-- argument, or none that is invalid); { name, skip = why } an export that
-- cannot be called in a running launcher whatever its arguments.
local ffi = require("ffi")
local C = ffi.C

local INVALID_HANDLE = ffi.cast("void*", -1)
local E_INVALIDARG = -2147024809
local ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER = 6, 87
local CURLE_BAD_FUNCTION_ARGUMENT, CURL_FORMADD_NULL, CURL_FORMADD_INCOMPLETE = 43, 3, 5
local Z_STREAM_ERROR, Z_DATA_ERROR = -2, -3
local INT_MAX, INT_MIN = 2147483647, -2147483648

local function empty_text(p) return p ~= nil and ffi.string(p) == "" end
local function invalid(name) return name .. " parameter is invalid" end
-- A file the double serves with status 200, and the double's own port.
local HELLO = "https://cdn.quill-marsh.example/demo/hello.txt"
local PORT = HOSTILE_PORT or 1

-- A buffer of n bytes filled with 'x', and whether it still is.
local function filled(n) local b = ffi.new("char[?]", n) ffi.fill(b, n, 120) return b end
local function untouched(b, n)
  for i = 0, n - 1 do if b[i] ~= 120 then return false end end
  return true
end
-- Calls f with a fresh filled buffer: its answer, or a complaint when it
-- wrote into the buffer.
local function kept(f)
  local b = filled(16)
  local r = f(b)
  if not untouched(b, 16) then return "wrote into the buffer" end
  return r
end
local wbuf, len32 = ffi.new("uint16_t[16]"), ffi.new("int32_t[1]")
local md5a, md5b = ffi.new("uint8_t[16]"), ffi.new("uint8_t[16]")
local dest, destLen = ffi.new("uint8_t[64]"), ffi.new("uint32_t[1]")
local cache = ffi.new("char[1024]")
local clen = ffi.new("int32_t[1]", 1024)
C.qm_cache_folder("hostile.zip", cache, clen)

return {
  { "qm_set_memo", function() return C.qm_set_memo(-1, nil) end },
  { "qm_crash_me", skip = "ends the launcher on purpose: it has no argument to refuse" },
  { "qm_cef_get_switch_value", function() return C.qm_cef_get_switch_value(nil, nil, -1) end, log = invalid("qm_cef_get_switch_value") },
  { "qm_cef_has_switch", function() return C.qm_cef_has_switch(nil) end, false, log = invalid("qm_cef_has_switch") },
  { "qm_navigate_url", function() return C.qm_navigate_url(nil) end },
  { "qm_reload", function() return C.qm_reload() end },
  { "qm_test_broadcast", function() return C.qm_test_broadcast(nil) end },
  { "qm_get_js_hotpatch", function() return C.qm_get_js_hotpatch(nil, -1) end, -1 },
  { "qm_ping_client", function() return C.qm_ping_client(-1, -1) end, 7 },
  { "qm_ping_updater", function() return C.qm_ping_updater(-1) end, 7 },
  { "qm_r2uvadirod_start", function() return C.qm_r2uvadirod_start(-1, nil, nil, nil, nil, -1, -1) end, false, log = invalid("qm_r2uvadirod_start") },
  { "qm_r2uvadirod_query", function() return C.qm_r2uvadirod_query(-1, nil, nil, nil, nil, nil, nil, -1, nil, nil, nil, -1) end, false },
  { "qm_r2uvadirod_pause", function() return C.qm_r2uvadirod_pause(-1) end, false },
  { "qm_r2uvadirod_resume", function() return C.qm_r2uvadirod_resume(-1) end, false },
  { "qm_r2uvadirod_limit", function() return C.qm_r2uvadirod_limit(-1, -1, -1) end, false },
  { "qm_r2uvadirod_stop", function() return C.qm_r2uvadirod_stop(-1) end, false },
  { "qm_r2uvadirod_set_addr", function() return C.qm_r2uvadirod_set_addr(nil) end },
  { "qm_get_client_info", function() return C.qm_get_client_info(nil, -1) end, 0 },
  { "qm_get_client_key", function() return C.qm_get_client_key(nil, -1) end },
  { "qm_get_mac_str", function() return C.qm_get_mac_str(nil, -1) end },
  { "qm_do_get_client_info", function() return C.qm_do_get_client_info() end },
  { "qm_get_display_memory", function() return C.qm_get_display_memory() end, any = "no argument" },
  { "qm_get_physical_memory", function() return C.qm_get_physical_memory() end, any = "no argument" },
  { "qm_get_os_version", function() return C.qm_get_os_version(nil, nil, nil) end },
  { "qm_is_os_wow64", function() return C.qm_is_os_wow64() end, any = "no argument" },
  { "qm_IsInWine", function() return C.qm_IsInWine() end, any = "no argument" },
  { "qm_getRarIrPerf", function() return C.qm_getRarIrPerf() end, any = "no argument" },
  { "qm_getGpuVenderType", function() return C.qm_getGpuVenderType() end, any = "no argument" },
  { "qm_get_gpu_description", function() return C.qm_get_gpu_description() end, any = "no argument" },
  { "qm_get_gpu_driver_version", function() return C.qm_get_gpu_driver_version() end, any = "no argument" },
  { "qm_get_date_str", function() return C.qm_get_date_str() end, any = "no argument" },
  { "qm_get_gpu_menufacturer", function() return C.qm_get_gpu_menufacturer() end, any = "no argument" },
  { "qm_get_memory_status", function() return C.qm_get_memory_status(nil, nil, nil, nil, nil, nil, nil, nil) end },
  { "qm_sse_avx_support", function() return C.qm_sse_avx_support(nil, nil, nil, nil, nil, nil, nil, nil, nil) end },
  { "qm_enum_display", function() return C.qm_enum_display(-1, nil, nil, nil, nil) end, -1 },
  { "qm_ku_enum_display", function() return C.qm_ku_enum_display(-1, nil, nil) end, -1 },
  { "qm_read_card_config", function() return C.qm_read_card_config(nil) end },
  { "qm_calc_performance", function() return C.qm_calc_performance(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, -1LL) end, 0 },
  { "qm_is_support_dx12", function() return C.qm_is_support_dx12() end, any = "no argument" },
  { "qm_is_support_rt", function() return C.qm_is_support_rt() end, any = "no argument" },
  { "qm_is_support_pt", function() return C.qm_is_support_pt() end, any = "no argument" },
  { "qm_check_meshshader", function() return C.qm_check_meshshader() end },
  { "qm_IsSupportMeshShader", function() return C.qm_IsSupportMeshShader() end, any = "no argument" },
  { "qm_enable_dlss2", function() return C.qm_enable_dlss2() end, any = "no argument" },
  { "qm_can_dual_channel", function() return C.qm_can_dual_channel() end, any = "no argument" },
  { "qm_get_memory_info", function() return C.qm_get_memory_info(nil, nil) end },
  { "qm_clear_dx_cache", function() return C.qm_clear_dx_cache() end },
  { "qm_browse_for_file", function() return C.qm_browse_for_file(nil, -1, nil, nil) end, false, log = "qm_browser_for_file parameter is invalid" },
  { "qm_browse_for_folder", function() return C.qm_browse_for_folder(nil, -1, nil) end, false, log = invalid("qm_browse_for_folder") },
  { "qm_extract_icon", function() return C.qm_extract_icon(nil, nil) end, false, log = invalid("qm_extract_icon") },
  { "qm_resource_folder", function() return C.qm_resource_folder(nil, nil, nil) end, -1 },
  { "qm_program_folder", function() return C.qm_program_folder(nil, nil, nil) end, -1 },
  { "qm_cache_folder", function() return C.qm_cache_folder(nil, nil, nil) end, -1 },
  { "qm_cpdir", function() return C.qm_cpdir(nil, nil) end, -1 },
  { "qm_mvdir", function() return C.qm_mvdir(nil, nil) end, -1 },
  { "qm_rmdir", function() return C.qm_rmdir(nil) end, -1 },
  { "qm_move_to_recycle_bin", function() return C.qm_move_to_recycle_bin(nil) end, -1 },
  { "qm_remove_readonly", function() return C.qm_remove_readonly(nil) end, log = "qm_remove_readonly(), file is NULL" },
  { "qm_md5sum", function() return C.qm_md5sum(nil, nil) end, false, log = invalid("qm_md5sum") },
  { "qm_str_md5sum", function() return C.qm_str_md5sum(nil, nil) end, false, log = invalid("qm_str_md5sum") },
  { "qm_str_md5sum2", function() return C.qm_str_md5sum2(nil, -1, nil) end, false, log = invalid("qm_str_md5sum2") },
  { "qm_unzip", function() return C.qm_unzip(nil, nil) end, -1 },
  { "qm_get_final_path", function() return C.qm_get_final_path(nil, nil, -1) end, false, log = invalid("qm_get_final_path") },
  { "qm_make_link", function() return C.qm_make_link(nil, nil, nil, nil, nil, nil) end, -1, log = invalid("qm_make_link") },
  { "qm_check_bq_vjb_file", function() return C.qm_check_bq_vjb_file(nil) end, 0 },
  { "qm_shell_execute_env", function() return C.qm_shell_execute_env(nil, nil, nil, nil, -1, -1) end, -1 },
  { "qm_copy_program", function() return C.qm_copy_program(nil, nil) end, false },
  { "qm_get_app_version", function() return C.qm_get_app_version() end, any = "no argument" },
  { "qm_get_cef_version", function() return C.qm_get_cef_version() end, any = "no argument" },
  { "qm_get_cmdline", function() return C.qm_get_cmdline() end, any = "no argument" },
  { "qm_cef_gpu_disabled", function() return C.qm_cef_gpu_disabled() end, any = "no argument" },
  { "qm_first_time_launched", function() return C.qm_first_time_launched() end, any = "no argument" },
  { "qm_get_bq_home", function() return C.qm_get_bq_home(nil, -1) end, false, log = invalid("qm_get_bq_home") },
  { "qm_get_vj_patcher_parameter", function() return C.qm_get_vj_patcher_parameter(nil, -1) end, false, log = invalid("qm_get_vj_patcher_parameter") },
  { "qm_SetIsRqo", function() return C.qm_SetIsRqo(false) end },
  { "qm_GetIsRqo", function() return C.qm_GetIsRqo() end, any = "no argument" },
  { "qm_SetIsNewRtSwitch", function() return C.qm_SetIsNewRtSwitch(false) end },
  { "qm_SetInInner", function() return C.qm_SetInInner(false) end },
  { "qm_get_gather_id", function() return C.qm_get_gather_id(nil, -1) end },
  { "qm_encrypt_string", function() return C.qm_encrypt_string(nil, -1, nil, -1) end, log = "qm_encrypt_string parameter in invalid" },
  { "qm_decrypt_string", function() return C.qm_decrypt_string(nil, -1, nil, -1) end, false, log = invalid("qm_decrypt_string") },
  { "qm_add_crypt_salt", function() return C.qm_add_crypt_salt(nil, -1) end, false, log = invalid("qm_add_crypt_salt") },
  { "qm_get_speed", function() return C.qm_get_speed(nil, nil) end, false, log = invalid("qm_get_speed") },
  { "qm_get_speed", function() return C.qm_get_speed(ffi.new("uint32_t[1]"), nil) end, false, log = invalid("qm_get_speed") },
  { "qm_rand", function() return C.qm_rand() end, any = "no argument" },
  { "qm_get_updater_version", function() return C.qm_get_updater_version(-1) end, false },
  { "qm_start_updater", function() return C.qm_start_updater(-1) end, false },
  { "qm_update_account", function() return C.qm_update_account(nil, nil) end, false, log = "qm_update_account paramter is invalid" },
  { "qm_is_internet_cafe", function() return C.qm_is_internet_cafe(nil) end, false },
  { "qm_is_driver_ssd", function() return C.qm_is_driver_ssd(nil) end, -1 },
  { "qm_on_vrb_update_finished", function() return C.qm_on_vrb_update_finished() end },
  { "qm_dump_native_window", function() return C.qm_dump_native_window() end },
  { "qm_create_process", function() return C.qm_create_process(nil, nil, nil, -1, -1) end, -1, log = invalid("qm_create_process") },
  { "qm_shell_execute", function() return C.qm_shell_execute(nil, nil, nil, nil, -1, -1, -1) end, -1, log = invalid("qm_shell_execute") },
  { "qm_ExecCmdSilent", function() return C.qm_ExecCmdSilent(nil) end },
  { "qm_is_process_running", function() return C.qm_is_process_running(nil, nil, -1) end, -1, log = invalid("qm_is_process_running") },
  { "qm_kill_process", function() return C.qm_kill_process(nil) end, -1, log = invalid("qm_kill_process") },
  { "qm_get_process_info", function() return C.qm_get_process_info(nil, nil, nil, nil) end, -1, log = invalid("qm_get_process_info") },
  { "qm_popen", function() return C.qm_popen(nil) end, nil },
  { "qm_pread", function() return C.qm_pread(nil, nil, -1) end, 0 },
  { "qm_pclose", function() return C.qm_pclose(nil) end, -1, log = invalid("qm_pclose") },
  { "qm_CheckIsGameShelfHostExist", function() return C.qm_CheckIsGameShelfHostExist() end, any = "no argument" },
  { "qm_protect_text", function() return C.qm_protect_text(nil, -1, nil, -1) end, -1 },
  { "qm_unprotect_text", function() return C.qm_unprotect_text(nil, -1, nil, -1) end, -1 },
  { "qm_verify_file_signature", function() return C.qm_verify_file_signature(nil, nil, nil) end, false },
  { "qm_reg_query_string", function() return C.qm_reg_query_string(nil, nil, nil, nil) end, false, log = invalid("qm_reg_query_string") },
  { "qm_reg_write_curuser_value", function() return C.qm_reg_write_curuser_value(nil, nil, 0xFFFFFFFF) end, false, log = invalid("qm_reg_write_curuser_value") },
  { "qm_reg_list_key", function() return C.qm_reg_list_key(nil, nil, nil) end, false, log = invalid("qm_reg_list_key") },
  { "qm_get_binary_type", function() return C.qm_get_binary_type(nil, nil) end, false },
  { "qm_disk_freespace", function() return C.qm_disk_freespace(nil, nil, nil) end, false },
  { "qm_suggest_slim", function() return C.qm_suggest_slim(nil) end, 0 },
  { "qm_build_font_path", function() return C.qm_build_font_path(nil, -1, nil) end, -1, log = invalid("qm_build_font_path") },
  { "GetLastError", function() return C.GetLastError() end, any = "no argument" },
  { "FindFirstFileA", function() return C.FindFirstFileA(nil, nil) end, INVALID_HANDLE },
  { "FindNextFileA", function() return C.FindNextFileA(nil, nil) end, 0 },
  { "FindClose", function() return C.FindClose(nil) end, 0 },
  { "GetFileAttributesA", function() return C.GetFileAttributesA(nil) end, 0xFFFFFFFF },
  { "MoveFileExA", function() return C.MoveFileExA(nil, nil, 0xFFFFFFFF) end, 0 },
  { "GetFullPathNameA", function() return C.GetFullPathNameA(nil, 0xFFFFFFFF, nil, nil) end, 0 },
  { "SHGetFolderPathA", function() return C.SHGetFolderPathA(nil, -1, nil, 0xFFFFFFFF, nil) end, E_INVALIDARG },
  { "GetModuleFileNameA", function() return C.GetModuleFileNameA(nil, nil, 0xFFFFFFFF) end, 0 },
  { "PathCanonicalizeA", function() return C.PathCanonicalizeA(nil, nil) end, 0 },
  { "MultiByteToWideChar", function() return C.MultiByteToWideChar(0xFFFFFFFF, 0xFFFFFFFF, nil, -1, nil, -1) end, 0 },
  { "EnumProcesses", function() return C.EnumProcesses(nil, 0xFFFFFFFF, nil) end, 0 },
  { "OpenProcess", function() return C.OpenProcess(0xFFFFFFFF, -1, 0xFFFFFFFF) end, nil },
  { "TerminateProcess", function() return C.TerminateProcess(nil, 0xFFFFFFFF) end, 0 },
  { "GetProcessTimes", function() return C.GetProcessTimes(nil, nil, nil, nil, nil) end, 0 },
  { "CompareFileTime", function() return C.CompareFileTime(nil, nil) end, 0 },
  { "QueryFullProcessImageNameA", function() return C.QueryFullProcessImageNameA(nil, 0xFFFFFFFF, nil, nil) end, 0 },
  { "GetModuleFileNameExA", function() return C.GetModuleFileNameExA(nil, nil, nil, 0xFFFFFFFF) end, 0 },
  { "CloseHandle", function() return C.CloseHandle(nil) end, 0 },
  { "GetCurrentProcess", function() return C.GetCurrentProcess() end, any = "no argument" },
  { "RmStartSession", function() return C.RmStartSession(nil, 0xFFFFFFFF, nil) end, ERROR_INVALID_PARAMETER },
  { "RmRegisterResources", function() return C.RmRegisterResources(0xFFFFFFFF, 0xFFFFFFFF, nil, 0xFFFFFFFF, nil, 0xFFFFFFFF, nil) end, ERROR_INVALID_PARAMETER },
  { "RmGetList", function() return C.RmGetList(0xFFFFFFFF, nil, nil, nil, nil) end, ERROR_INVALID_PARAMETER },
  { "RmEndSession", function() return C.RmEndSession(0xFFFFFFFF) end, ERROR_INVALID_HANDLE },
  -- No folder: nothing may be killed in it.
  { "qm_is_kill_protected_folder", function() return C.qm_is_kill_protected_folder(nil) end, true },
  { "GetSystemMetrics", function() return C.GetSystemMetrics(-1) end, 0 },
  { "AnalyzeDump", function() return C.AnalyzeDump(nil) end, empty_text },
  { "qm_curl_download_file", function() return C.qm_curl_download_file(nil, nil, nil, -1, nil, nil) end, -1 },
  { "qm_curl_get", function() return C.qm_curl_get(nil, -1, nil, nil, nil) end, -1 },
  { "qm_free", function() return C.qm_free(nil) end },
  { "qm_post_file", function() return C.qm_post_file(nil, nil, -1) end, -1 },
  { "qm_upload_file", function() return C.qm_upload_file(nil, nil, -1) end, -1 },
  { "qm_post_forslim", function() return C.qm_post_forslim(nil, nil, nil, nil, nil, nil, nil, -1) end, -1 },
  { "qm_post_to_vexa", function() return C.qm_post_to_vexa(nil, nil, -1) end, 1 },
  { "qm_curl_global_init", function() return C.qm_curl_global_init(-1LL) end, any = "unknown flag bits are ignored" },
  { "qm_curl_easy_init", function() return C.qm_curl_easy_init() end, any = "no argument" },
  { "qm_curl_easy_setopt", function() return C.qm_curl_easy_setopt(nil, -1) end, CURLE_BAD_FUNCTION_ARGUMENT },
  { "qm_curl_easy_perform", function() return C.qm_curl_easy_perform(nil) end, CURLE_BAD_FUNCTION_ARGUMENT },
  { "qm_curl_easy_getinfo", function() return C.qm_curl_easy_getinfo(nil, -1) end, CURLE_BAD_FUNCTION_ARGUMENT },
  { "qm_curl_easy_reset", function() return C.qm_curl_easy_reset(nil) end },
  { "qm_curl_easy_cleanup", function() return C.qm_curl_easy_cleanup(nil) end },
  { "qm_curl_slist_append", function() return C.qm_curl_slist_append(nil, nil) end, nil },
  { "qm_curl_slist_free_all", function() return C.qm_curl_slist_free_all(nil) end },
  { "qm_curl_formadd", function() return C.qm_curl_formadd(nil, nil, nil, nil) end, CURL_FORMADD_NULL },
  { "qm_curl_formadd_file", function() return C.qm_curl_formadd_file(nil, nil, nil, nil) end, CURL_FORMADD_NULL },
  { "qm_curl_formfree", function() return C.qm_curl_formfree(nil) end },
  { "qm_resolve_ip", function() return C.qm_resolve_ip(nil, nil, -1) end, -1 },
  { "qm_set_dns_server", function() return C.qm_set_dns_server(nil, nil, nil) end },
  { "qm_ares_query", function() return C.qm_ares_query(nil, nil, -1) end, -1 },
  { "qm_dns_check_server", function() return C.qm_dns_check_server(nil, nil) end, false },
  { "qm_connect", function() return C.qm_connect(nil, 65535, nil) end, false },
  { "qm_connect_udp", function() return C.qm_connect_udp(nil, 65535, nil) end, false },
  { "qm_listen", function() return C.qm_listen(nil, 65535, nil) end, false },
  { "qm_accept", function() return C.qm_accept(0xFFFFFFFF, nil) end, false },
  { "qm_select_read", function() return C.qm_select_read(0xFFFFFFFF) end, false },
  { "qm_select_write", function() return C.qm_select_write(0xFFFFFFFF) end, false },
  { "qm_shutdown", function() return C.qm_shutdown(0xFFFFFFFF, -1) end, false },
  { "qm_closesocket", function() return C.qm_closesocket(0xFFFFFFFF) end, false },
  { "qm_net_error", function() return C.qm_net_error(nil, -1) end },
  { "qm_sha256sum", function() return C.qm_sha256sum(nil, nil, -1) end, false },
  { "qm_make_executable", function() return C.qm_make_executable(nil) end, false },
  { "qm_verify_update_signature", function() return C.qm_verify_update_signature(nil, nil, nil) end, -1 },
  { "qm_bspatch", function() return C.qm_bspatch(nil, nil, nil) end, 1 },
  { "qm_apply_patch", function() return C.qm_apply_patch(nil, nil, nil, nil, nil) end, false },
  { "qm_compress", function() return C.qm_compress(nil, nil, nil, 0) end, Z_STREAM_ERROR, log = invalid("qm_compress") },
  { "qm_compress", function() return C.qm_compress(nil, nil, nil, 0xFFFFFFFF) end, Z_STREAM_ERROR },
  { "qm_compress2", function() return C.qm_compress2(nil, nil, nil, 0, 0) end, Z_STREAM_ERROR, log = invalid("qm_compress2") },
  { "qm_compress2", function() return C.qm_compress2(nil, nil, nil, 0xFFFFFFFF, -1) end, Z_STREAM_ERROR },
  { "qm_uncompress", function() return C.qm_uncompress(nil, nil, nil, 0) end, Z_STREAM_ERROR, log = invalid("qm_uncompress") },
  { "qm_uncompress", function() return C.qm_uncompress(nil, nil, nil, 0xFFFFFFFF) end, Z_STREAM_ERROR },
  { "qm_zip_add_mem_to_archive_file_in_place", function() return C.qm_zip_add_mem_to_archive_file_in_place(nil, nil, nil, -1ULL, nil, 65535, 0xFFFFFFFF) end, 0 },
  { "qm_browse_for_file", function() return kept(function(buf) return C.qm_browse_for_file(buf, -1, nil, nil) end) end, false },
  { "qm_pread", function()  -- a real pipe, read with a negative size
      local h = C.qm_popen("echo hostile")
      if h == nil then return "no pipe" end
      local r = kept(function(buf) return C.qm_pread(h, buf, -1) end)
      C.qm_pclose(h)
      return r
    end, 0 },
  { "GetModuleFileNameA", function() return kept(function(buf) return C.GetModuleFileNameA(nil, buf, 0) end) end, 0 },
  { "GetModuleFileNameExA", function()
      return kept(function(buf) return C.GetModuleFileNameExA(C.GetCurrentProcess(), nil, buf, 0) end) end, 0 },
  { "QueryFullProcessImageNameA", function()
      local size = ffi.new("uint32_t[1]", 0)
      return kept(function(buf) return C.QueryFullProcessImageNameA(C.GetCurrentProcess(), 0, buf, size) end) end, 0 },
  { "qm_reg_query_string", function()
      local size = ffi.new("uint32_t[1]", 0)
      return kept(function(buf) return C.qm_reg_query_string("SOFTWARE", "x", buf, size) end) end, false },
  { "qm_zip_extract_archive_file_to_heap", function() return C.qm_zip_extract_archive_file_to_heap(nil, nil, nil, 0xFFFFFFFF) end, nil },
  { "qm_zip_free", function() return C.qm_zip_free(nil) end },
  { "qm_get_resource", function() return C.qm_get_resource(nil, nil, -1) end, 0, log = invalid("qm_get_resource") },
  { "qm_load_resource_file", function() return C.qm_load_resource_file(nil) end, false },
  { "qm_log_plain", function() return C.qm_log_plain(nil) end },
  { "qm_log_wplain", function() return C.qm_log_wplain(nil) end },
  { "qm_log_pause", function() return C.qm_log_pause() end },
  { "qm_log_resume", function() return C.qm_log_resume() end },
  -- Nothing written: the size of the gather file so far, the same twice.
  { "qm_gather_plain", function()
      local a = C.qm_gather_plain(nil) return a >= 0 and C.qm_gather_plain(nil) == a end, true },
  { "qm_gather_pause", function() return C.qm_gather_pause() end },
  { "qm_gather_resume", function() return C.qm_gather_resume() end },
  { "qm_gather_name", function() return C.qm_gather_name(nil, -1) end, log = invalid("qm_gather_name") },
  { "qm_gather_sending", function() return C.qm_gather_sending(false) end },
  { "qm_gather_is_sending", function() return C.qm_gather_is_sending() end, any = "no argument" },
  { "qm_gatherf_plain", function() return C.qm_gatherf_plain(nil) end },
  { "WideCharToMultiByteFake", function() return C.WideCharToMultiByteFake(0xFFFFFFFF, 0xFFFFFFFF, nil, -1, nil, -1, nil, nil) end, 0 },
  { "qm_file_exists", function() return C.qm_file_exists(nil) end, false, log = invalid("qm_file_exists") },
  { "qm_dir_exists", function() return C.qm_dir_exists(nil) end, false, log = invalid("qm_dir_exists") },
  { "qm_mkdir", function() return C.qm_mkdir(nil) end, -1, log = invalid("qm_mkdir") },
  { "qm_rmfile", function() return C.qm_rmfile(nil) end, -1, log = invalid("qm_rmfile") },
  { "qm_srand", function() return C.qm_srand() end },
  { "parse_json", function() return C.parse_json(nil, -1, nil, -1) end, -1 },
  { "find_json_token", function() return C.find_json_token(nil, nil) end, nil },
  { "json_emit_int", function() return C.json_emit_int(nil, -1, -1) end, 0 },
  { "json_emit_double", function() return C.json_emit_double(nil, -1, -1) end, 0 },
  { "json_emit_quoted_str", function() return C.json_emit_quoted_str(nil, -1, nil) end, 0 },
  { "json_emit_raw_str", function() return C.json_emit_raw_str(nil, -1, nil) end, 0 },
  { "qm_lua_version", function() return C.qm_lua_version() end, any = "no argument" },
  { "qm_add_script_error", function() return C.qm_add_script_error(nil, nil) end },
  { "qm_drain_script_error", function() return C.qm_drain_script_error(nil, -1, nil, -1) end, false },
  { "qm_enter_cs", function() return C.qm_enter_cs(-1) end },
  { "qm_leave_cs", function() return C.qm_leave_cs(-1) end },
  { "qm_to_system_path", function() return C.qm_to_system_path(nil, false, nil, -1) end, -1 },
  { "qm_allow_quit", function() return C.qm_allow_quit(false) end },
  { "qm_allow_logoff_upload", function() return C.qm_allow_logoff_upload(false) end },
  { "qm_quit_application", skip = "quits the launcher whatever its argument (force is a bool)" },
  { "qm_close_window", skip = "closes the main window, which ends the launcher; it has no argument" },
  { "ShowConfirmMessageBox", function() return C.ShowConfirmMessageBox(nil, nil) end, false },
  { "ShowSimpleMessageBox", function() return C.ShowSimpleMessageBox(nil, nil) end },
  { "qm_minimize_window", function() return C.qm_minimize_window() end },
  { "qm_maximize_window", function() return C.qm_maximize_window() end },
  { "qm_restore_window", function() return C.qm_restore_window() end },
  { "qm_is_iconic", function() return C.qm_is_iconic() end, any = "no argument" },
  { "qm_move_cef_window", function() return C.qm_move_cef_window(INT_MAX, INT_MAX) end },
  { "qm_resize_window", function() return C.qm_resize_window(INT_MAX, INT_MAX) end },
  { "qm_set_drag_height", function() return C.qm_set_drag_height(-1) end },
  { "qm_taskbar_hide", function() return C.qm_taskbar_hide() end },
  { "qm_taskbar_show", function() return C.qm_taskbar_show() end },
  { "qm_taskbar_ishidden", function() return C.qm_taskbar_ishidden() end, any = "no argument" },
  { "qm_show_notificationicon_info", function() return C.qm_show_notificationicon_info(nil) end, false },
  { "qm_set_window", function() return C.qm_set_window(nil, -1, -1, -1, -1, -1, -1) end },
  { "qm_change_picture", function() return C.qm_change_picture(nil, -1, -1) end },
  { "qm_change_icon_from_exe", function() return C.qm_change_icon_from_exe(nil) end, false },
  { "qm_play_animation", function() return C.qm_play_animation(-1, -1, -1, nil, -1, -1, false) end },
  { "qm_stop_animation", function() return C.qm_stop_animation() end },
  { "qm_pause_animation", function() return C.qm_pause_animation() end },
  { "qm_continue_animation", function() return C.qm_continue_animation() end },
  { "qm_show_logo", function() return C.qm_show_logo(-1, -1, nil) end },
  { "qm_close_logo", function() return C.qm_close_logo() end },
  { "qm_show_pic", function() return C.qm_show_pic(-1, -1, nil) end },
  { "qm_close_pic", function() return C.qm_close_pic() end },

  -- Real buffers with lengths that do not fit them, texts with lengths
  -- shorter than the text, and sizes at the ends of their range.
  { "qm_get_js_hotpatch", function() return kept(function(buf) return C.qm_get_js_hotpatch(buf, -1) end) end, -1 },
  { "qm_cef_get_switch_value", function() return kept(function(buf) C.qm_cef_get_switch_value("url", buf, -1) end) end },
  { "qm_get_client_info", function() return kept(function(buf) return C.qm_get_client_info(buf, -1) end) end, 0 },
  { "qm_get_client_key", function() return kept(function(buf) C.qm_get_client_key(buf, -1) end) end },
  { "qm_get_mac_str", function() return kept(function(buf) C.qm_get_mac_str(buf, -1) end) end },
  { "qm_get_bq_home", function() return kept(function(buf) return C.qm_get_bq_home(buf, -1) end) end, false },
  { "qm_get_vj_patcher_parameter", function() return kept(function(buf) return C.qm_get_vj_patcher_parameter(buf, -1) end) end, false },
  { "qm_get_gather_id", function() return kept(function(buf) C.qm_get_gather_id(buf, -1) end) end },
  { "qm_gather_name", function() return kept(function(buf) C.qm_gather_name(buf, -1) end) end },
  { "qm_encrypt_string", function() return kept(function(buf) C.qm_encrypt_string("abc", -1, buf, 16) end) end },
  { "qm_encrypt_string", function() return kept(function(buf) C.qm_encrypt_string("abc", 3, buf, -1) end) end },
  { "qm_decrypt_string", function() return kept(function(buf) return C.qm_decrypt_string("abc", 3, buf, -1) end) end, false },
  { "qm_decrypt_string", function() return kept(function(buf) return C.qm_decrypt_string(nil, 3, buf, 16) end) end, false },
  { "qm_add_crypt_salt", function() return C.qm_add_crypt_salt("abc", -1) end, false },
  { "qm_add_crypt_salt", function() return C.qm_add_crypt_salt(nil, 5) end, false },
  { "qm_str_md5sum2", function() return C.qm_str_md5sum2(nil, 5, md5a) end, false },
  { "qm_str_md5sum2", function() return C.qm_str_md5sum2("abc", -1, md5a) end, false },
  { "qm_str_md5sum2", function()  -- only the first 3 bytes count
      return C.qm_str_md5sum2("abcdef", 3, md5a) and C.qm_str_md5sum("abc", md5b)
        and ffi.string(md5a, 16) == ffi.string(md5b, 16) end, true },
  { "qm_get_final_path", function() return kept(function(buf) return C.qm_get_final_path("C:\\", buf, -1) end) end, false },
  { "qm_resolve_ip", function() return kept(function(buf) return C.qm_resolve_ip("localhost", buf, -1) end) end, -1 },
  { "qm_ares_query", function() return kept(function(buf) return C.qm_ares_query("localhost", buf, -1) end) end, -1 },
  { "qm_sha256sum", function() return kept(function(buf) return C.qm_sha256sum(cache, buf, -1) end) end, false },
  { "qm_get_resource", function() return kept(function(buf) return C.qm_get_resource("ui/lua/init.lua", buf, -1) end) end, 0 },
  { "json_emit_int", function() return kept(function(buf) return C.json_emit_int(buf, -1, 5) end) end, 0 },
  { "json_emit_double", function() return kept(function(buf) return C.json_emit_double(buf, INT_MIN, 5) end) end, 0 },
  -- A null text is the empty text.
  { "json_emit_quoted_str", function() return C.json_emit_quoted_str(filled(16), 16, nil) end, 2 },
  { "json_emit_raw_str", function() return C.json_emit_raw_str(filled(16), 16, nil) end, 0 },
  { "parse_json", function() return C.parse_json("{}", -1, nil, 0) end, -1 },
  { "parse_json", function() return C.parse_json('{"a":1}', 3, nil, 0) end, -2 },
  { "qm_drain_script_error", function() return kept(function(buf) return C.qm_drain_script_error(buf, -1, buf, -1) end) end, false },
  { "qm_to_system_path", function() return kept(function(buf) C.qm_to_system_path("abc", false, buf, -1) end) end },
  { "qm_protect_text", function() return kept(function(buf) return C.qm_protect_text("abc", 3, buf, -1) end) end, -1 },
  { "qm_protect_text", function() return kept(function(buf) return C.qm_protect_text("abc", -1, buf, 16) end) end, -1 },
  { "qm_unprotect_text", function() return kept(function(buf) return C.qm_unprotect_text("abc", -1, buf, 16) end) end, -1 },
  { "qm_build_font_path", function() return kept(function(buf) return C.qm_build_font_path(buf, -1, len32) end) end, -1 },
  { "MultiByteToWideChar", function() return C.MultiByteToWideChar(936, 0, "abc", 3, wbuf, -1) end, 0 },
  { "MultiByteToWideChar", function() return C.MultiByteToWideChar(936, 0, "abc", -2, nil, 0) end, 0 },
  { "WideCharToMultiByteFake", function() return kept(function(buf) return C.WideCharToMultiByteFake(936, 0, wbuf, 3, buf, -1, nil, nil) end) end, 0 },
  { "WideCharToMultiByteFake", function() return C.WideCharToMultiByteFake(936, 0, wbuf, -2, nil, 0, nil, nil) end, 0 },
  { "GetFullPathNameA", function() return C.GetFullPathNameA("abc", 0xFFFFFFFF, nil, nil) end,
    function(n) return n > 0 end },  -- no buffer: the size it would need
  { "GetModuleFileNameA", function() return C.GetModuleFileNameA(nil, nil, 0xFFFFFFFF) end, 0 },
  -- Real addresses with one null or negative argument: nothing is sent,
  -- fetched or opened (the double would answer), and the answer says so.
  { "qm_post_to_vexa", function() return C.qm_post_to_vexa("127.0.0.1", "{}", -1) end, 1 },
  { "qm_post_to_vexa", function() return C.qm_post_to_vexa("127.0.0.1", nil, 100) end, 1 },
  { "qm_curl_get", function() return C.qm_curl_get(HELLO, 10, nil, nil, nil) end, -1 },
  { "qm_curl_get", function() return C.qm_curl_get(HELLO, 10, nil, ffi.new("char*[1]"), nil) end, -1 },
  { "qm_curl_get", function() return C.qm_curl_get(HELLO, 10, nil, nil, ffi.new("size_t[1]")) end, -1 },
  { "qm_connect", function() return C.qm_connect("127.0.0.1", PORT, nil) end, false },
  { "qm_listen", function() return C.qm_listen("127.0.0.1", 0, nil) end, false },
  { "qm_get_resource", function() return C.qm_get_resource("ui/lua/util.lua", nil, 16) end, 0, log = invalid("qm_get_resource") },
  -- Handles the exports never handed out (a buffer's address): refused,
  -- never freed or read.
  { "qm_pclose", function() return C.qm_pclose(filled(64)) end, -1, log = invalid("qm_pclose") },
  { "qm_pread", function() return kept(function(buf) return C.qm_pread(filled(64), buf, 16) end) end, 0 },
  { "qm_pclose", function()  -- a real pipe closes once; the second close is refused
      local h = C.qm_popen("echo hostile")
      if h == nil then return "no pipe" end
      return C.qm_pclose(h) == 0 and C.qm_pclose(h)
    end, -1 },
  { "qm_curl_slist_free_all", function() return C.qm_curl_slist_free_all(filled(64)) end },
  { "qm_curl_slist_append", function() return C.qm_curl_slist_append(filled(64), "Accept: */*") end, nil },
  { "qm_curl_formfree", function() return C.qm_curl_formfree(filled(64)) end },
  { "qm_curl_formadd", function()
      local post, last = ffi.new("void*[1]"), ffi.new("void*[1]")
      post[0], last[0] = filled(64), filled(64)
      return C.qm_curl_formadd(post, last, "key", "value") end, CURL_FORMADD_INCOMPLETE },
  { "qm_curl_formadd_file", function()
      local post, last = ffi.new("void*[1]"), ffi.new("void*[1]")
      last[0] = filled(64)
      return C.qm_curl_formadd_file(post, last, "key", "hostile.txt") end, CURL_FORMADD_INCOMPLETE },
  { "qm_pread", function() return kept(function(buf) return C.qm_pread(nil, buf, 16) end) end, 0 },
  { "qm_compress2", function() destLen[0] = 64 return C.qm_compress2(dest, destLen, dest, 8, INT_MAX) end, 0 },  -- the top level
  { "qm_compress", function() destLen[0] = 0xFFFFFFFF return C.qm_compress(nil, destLen, dest, 8) end, Z_STREAM_ERROR },
  { "qm_uncompress", function() destLen[0] = 64 return C.qm_uncompress(dest, destLen, "garbage!", 8) end, Z_DATA_ERROR },
  { "qm_uncompress", function() destLen[0] = 64 return C.qm_uncompress(dest, destLen, nil, 8) end, Z_STREAM_ERROR },
  { "qm_zip_add_mem_to_archive_file_in_place", function()
      return C.qm_zip_add_mem_to_archive_file_in_place(cache, "a.txt", nil, 100, nil, 0, 6) end, 0 },
  { "qm_zip_add_mem_to_archive_file_in_place", function()
      return C.qm_zip_add_mem_to_archive_file_in_place(cache, "a.txt", "abc", 3, nil, 10, 6) end, 0 },
  { "qm_zip_add_mem_to_archive_file_in_place", function()
      return C.qm_zip_add_mem_to_archive_file_in_place(cache, "a.txt", "abc", 3, nil, 0, 0xFFFFFFFF) end, 1 },  -- negative: the default level
  { "qm_set_memo", function() return C.qm_set_memo(INT_MAX, "memo") end },
  { "qm_enter_cs", function() return C.qm_enter_cs(INT_MAX) end },
  { "qm_leave_cs", function() return C.qm_leave_cs(INT_MAX) end },
  { "qm_resize_window", function() return C.qm_resize_window(INT_MIN, INT_MIN) end },
  { "qm_move_cef_window", function() return C.qm_move_cef_window(INT_MIN, INT_MIN) end },
  { "qm_set_window", function() return C.qm_set_window(nil, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX) end },
  { "qm_play_animation", function() return C.qm_play_animation(INT_MAX, INT_MAX, INT_MIN, "ui/none/%d.png", INT_MIN, INT_MAX, true) end },
  { "qm_stop_animation", function() return C.qm_stop_animation() end },
  { "qm_enum_display", function() return C.qm_enum_display(INT_MAX, nil, nil, nil, nil) end, -1 },
  { "qm_ku_enum_display", function() return C.qm_ku_enum_display(INT_MAX, nil, nil) end, -1 },
  { "qm_shutdown", function() return C.qm_shutdown(0, INT_MAX) end, false },
  { "qm_show_logo", function() return C.qm_show_logo(INT_MAX, INT_MIN, "ui/none.png") end },
  { "qm_show_pic", function() return C.qm_show_pic(INT_MIN, INT_MAX, "ui/none.png") end },
  { "qm_change_picture", function() return C.qm_change_picture("ui/none.png", INT_MAX, INT_MIN) end },
  { "qm_restore_window", function() return C.qm_restore_window() end },
  -- The room given through a pointer: negative, or 0.
  { "qm_resource_folder", function() return kept(function(buf) len32[0] = -1 return C.qm_resource_folder("a", buf, len32) end) end, -1 },
  { "qm_program_folder", function() return kept(function(buf) len32[0] = INT_MIN return C.qm_program_folder("a", buf, len32) end) end, -1 },
  { "qm_cache_folder", function() return kept(function(buf) len32[0] = 0 return C.qm_cache_folder("a", buf, len32) end) end, -1 },
  { "qm_zip_extract_archive_file_to_heap", function()
      return C.qm_zip_extract_archive_file_to_heap(cache, nil, ffi.new("uint64_t[1]"), 0xFFFFFFFF) end, nil },
}
