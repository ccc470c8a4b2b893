#pragma once
namespace qm::runtime { void B(); }
