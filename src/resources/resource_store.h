// The resource store: a UI path ("ui/html/main.html") to bytes, looked up in
// a loose file under the resource folder, then the active UI archive, then
// the resources compiled into the executable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resources/ui_archive.h"

namespace qm::resources {

// The compiled-in bytes of a resource id (read-only data of the executable,
// valid for the life of the process); false when the id has no bytes.
bool FindCompiledResource(int id, const uint8_t** data, int32_t* size);

// The process-wide table from UI path (compared byte for byte) to the id of
// its compiled-in resource. Filled once at start-up, read-only afterwards.
class ResourceTable {
 public:
  // Fills the rows (once) and loads the UI archive named by the launch
  // state; when that fails no archive is active.
  static void Construct();
  static const std::map<std::string, int>& Rows();
};

// Id of the path's row, or -1 when the table has no such row.
int FindResourceByName(const std::string& path);

// 0: the bytes were copied into buffer (loose file or archive entry; for an
// archive entry data/size describe buffer too). 1: data points at the
// compiled-in bytes, or data is null and size 0 when nothing was found.
int LoadResource(const std::string& path, const uint8_t** data, int32_t* size, std::vector<uint8_t>& buffer);

// The archive entry (pinned) or the compiled-in bytes of a path, without
// looking for a loose file: for a caller that looked already
// (OpenLooseResource). data null and size 0 when there are none.
void LoadPackedResource(const std::string& path, const uint8_t** data, int32_t* size, std::shared_ptr<const void>* pin);

// Copies the resource `file` (a GBK UI path; a loose file under the
// resource folder first, then the packed resources) into `buff`: with `len`
// 0 its size, else up to `len` bytes, the count copied. 0 when it cannot be
// read; a loose file that exists but cannot be opened or read is shown in
// a message box.
int32_t CopyResource(const std::string& file, char* buff, int32_t len);

// Loads the archive named by the launch state's archive path and makes it the
// active one. On failure no archive is active. True when at least one entry
// loaded.
bool LoadUiArchive();

// The archive in use, shared so a lookup keeps it alive while a worker
// replaces it.
std::shared_ptr<const UiArchive> ActiveUiArchive();
void SetActiveUiArchive(std::shared_ptr<const UiArchive> archive);

// Opens the archive file path (GBK): reads it, checks the header and stores
// its revision in the launch state, loads the entries. Null when the file is
// missing, not an archive, or has no readable entry.
std::shared_ptr<const UiArchive> OpenUiArchive(const std::string& gbk_path);

// The loose file of a UI path under the resource folder, opened for the
// endpoint to send from (one open and one fstat). kAbsent: there is none (no
// such file, or a folder), look in the archive and the compiled-in bytes as
// LoadResource does. kUnusable: there is one but it gives no bytes (empty,
// unreadable, or not a regular file), as LoadResource's empty buffer.
// kOpen: *fd (close-on-exec, the caller closes it) holds *size bytes.
enum class LooseFile { kAbsent, kUnusable, kOpen };
LooseFile OpenLooseResource(const std::string& ui_path, int* fd, uint64_t* size);

// Makes the archive file the active archive; on failure the previous archive
// and path stay. (The body of qm_load_resource_file.) A switch ends the
// compiled-in files' run-long freshness (below) and calls the handler of
// SetUiFilesReplacedHandler, so that the engine stops taking what it kept.
bool SwitchUiArchive(const std::string& gbk_path);

// Whether the engine may keep the compiled-in files it was sent for the rest
// of the run without asking again: they cannot change while the program
// runs, but a loose file or an archive entry of the same path would take
// their place. True until a resource folder of the command line is in use
// (its loose files may come and go while the launcher runs) or an archive is
// switched in while the launcher runs; it never comes back within a run.
bool CompiledInFilesStayForTheRun();
void EndCompiledInFilesStayForTheRun();
// Ends that freshness while the launcher runs because loose UI files may
// take the compiled-in files' place from now on (a "ui" folder came into the
// resource folder), and calls the handler of SetUiFilesReplacedHandler as a
// switch does. False (nothing done) when it had ended already.
bool LooseUiFilesMayComeAndGo();
void ResetCompiledInFilesStayForTesting();

// What the engine's requests to the endpoint carry in kUiGenerationHeader,
// and its answers that stay for the run vary by: the digest of this build's
// compiled-in files while they stay for the run (a later run of the same
// build takes what the engine kept unasked), else a value of this process
// alone (nothing kept by an earlier run is taken unasked).
inline constexpr char kUiGenerationHeader[] = "X-Quill-Marsh-Ui";
std::string CompiledInGeneration();

// Called (on the switching thread) after each archive switch, and once
// loose UI files may come and go; for the engine layer to stop taking the
// copies it kept (CompiledInGeneration has changed). Null: nothing is called.
void SetUiFilesReplacedHandler(void (*handler)());

// The archive password: the "UIResourcePassword" setting, whose default is
// kDefaultUiArchivePassword. Never logged.
void SetUiArchivePassword(const std::string& password);
std::string UiArchivePassword();

}  // namespace qm::resources
