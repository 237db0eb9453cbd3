# Copies the OpenCL sources into the asset folder and writes their checksum list in sha256sum text format.
# cmake -DSOURCE_ROOT=<src dir> -DASSET_DIR=<bin>/opencl -DASSET_LIST=<file of relative paths> -P <this file>
file(STRINGS "${ASSET_LIST}" relative_paths)
file(REMOVE_RECURSE "${ASSET_DIR}")
file(MAKE_DIRECTORY "${ASSET_DIR}")
set(checksums "")
foreach(relative IN LISTS relative_paths)
  get_filename_component(target_dir "${ASSET_DIR}/${relative}" DIRECTORY)
  file(COPY "${SOURCE_ROOT}/${relative}" DESTINATION "${target_dir}")
  file(SHA256 "${SOURCE_ROOT}/${relative}" digest)
  string(APPEND checksums "${digest}  ${relative}\n")
endforeach()
file(WRITE "${ASSET_DIR}/runtime-assets.sha256" "${checksums}")
