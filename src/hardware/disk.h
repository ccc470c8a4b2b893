// Disk identity and size, read from /sys/block under the hardware root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::hardware {

// The machine's physical disks in drive-number order (sorted names, without
// loop, RAM, optical, floppy and device-mapper devices).
std::vector<std::string> PhysicalDisks();

// The identity of the first disk that tells a serial number: model, "-",
// serial. Returns 1 when written; 0 with an empty text otherwise. The text is
// cut to fit `capacity` bytes with its terminator.
int GetDiskSerial(char* out, size_t capacity);

// The size of the first disk in whole GiB, 0 when none.
int32_t GetDiskSizeGb();

// The serial text of a SCSI unit-serial-number page (0x80); empty when the
// page is malformed.
std::string SerialFromVpdPage80(const std::string& page);

// Solid-state check of a block device "major:minor": 1, 0 or -1 (see
// IsDriveSsd). Partitions and one-disk device-mapper or md volumes are traced
// to their disk.
int32_t IsBlockDeviceSsd(const std::string& major_minor);

}  // namespace qm::hardware
