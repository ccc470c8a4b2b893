-- Start-up script of every script worker. For now it only declares the
-- launcher's exports to the FFI; the script bootstrap grows here.
require("qm_cdef")
