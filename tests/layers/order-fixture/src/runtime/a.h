#pragma once
namespace qm::runtime { void A(); }
