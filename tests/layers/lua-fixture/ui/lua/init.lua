-- A module tree whose modules reach upwards in three ways; the module order
-- check must report each edge.
-- Modules, in this order; a test reads this list:
--   util       base
--   util_more  a part of util
--   low        uses the ones above
--   high       the top
util = require("util")
require("util_more")
high = require("high")
low = require("low")
