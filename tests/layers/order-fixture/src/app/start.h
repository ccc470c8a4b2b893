#pragma once
namespace qm::app { void StartHook(); }
