#pragma once
namespace qm::platform { void Low(); }
