namespace qm::platform {
int  Twice( int x ){ return x*2; }
}  // namespace qm::platform
