# cmake -DFROM=<file> -DTO=<file> -P CopyIfMissing.cmake: copies FROM to TO
# unless TO exists, so that a copy someone has changed is kept.
if(NOT EXISTS "${TO}")
  get_filename_component(dir "${TO}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${FROM}" "${TO}")
endif()
