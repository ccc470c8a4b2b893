mod.OnlyATestCallsIt()
