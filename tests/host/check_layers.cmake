cmake_minimum_required(VERSION 3.25)
# Fails when a source includes a header it may not use.
#
# The driver: a layer includes only the layers below it (calls go down),
# and base/ is the leaf every layer may use.
#
# The tools (quoted includes; a bare name is found the way the compiler
# finds it: the includer's own folder first, then tools/common, then the
# simulator's interface):
#  - tools/common includes no tool, only itself, the driver's public header
#    (include/kivhnom) and the driver headers listed in allowed_tools_common;
#  - hostlink-poll (tools/poll) and hostlink-gateway (tools/gateway) include
#    each other never; besides their own folder they use tools/common, the
#    public header, the driver headers listed for them, and of the simulator
#    only its interface, simulator.h (both run a built-in simulated PLC);
#  - hostlink-sim (tools/sim) shares no code with the driver: it includes
#    its own folder and tools/common only, no driver header at all (nor a
#    tools/common header that includes one), so that the simulated PLC
#    cannot borrow the driver's reading of the protocol.
# Usage: cmake -DROOT=<source dir> -P check_layers.cmake
set(allowed_base "")
set(allowed_codec base)
set(allowed_serial base)
set(allowed_address base)
set(allowed_hostlink base codec serial)
set(allowed_channel base serial)
set(allowed_transfer base address codec hostlink serial)
set(allowed_host base address channel codec hostlink serial transfer)

set(faults "")
foreach(layer base codec serial address hostlink channel transfer host)
  file(GLOB sources ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL layer OR target STREQUAL "kivhnom")
        continue()
      endif()
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH name ${ROOT} ${source})
        list(APPEND faults "${name}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Driver headers a tool may include beyond the public one: the address
# module's area letters, kinds and gate-type questions, which the public
# header does not spell out; for the gateway also the codec, which decodes
# typed values from the words of its block reads by the driver's own rules.
set(allowed_tools_common "address/address.h")
set(allowed_tools_poll "address/address.h")
set(allowed_tools_gateway "address/address.h" "codec/codec.h")
set(allowed_tools_sim "")
# Of another tool's folder, only these bare names may be included.
set(shared_tools_common "")
set(shared_tools_poll "sim/simulator.h")
set(shared_tools_gateway "sim/simulator.h")
set(shared_tools_sim "")

foreach(tool common poll sim gateway)
  file(GLOB sources ${ROOT}/tools/${tool}/*.h ${ROOT}/tools/${tool}/*.cpp)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH name ${ROOT} ${source})
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(header MATCHES "/")
        # A path from the source root: the public header or a driver header.
        if(header MATCHES "^kivhnom/" AND NOT tool STREQUAL "sim")
          continue()
        endif()
        if(NOT header IN_LIST allowed_tools_${tool})
          list(APPEND faults "${name}: ${line}")
        endif()
        continue()
      endif()
      if(EXISTS ${ROOT}/tools/${tool}/${header})
        continue()
      endif()
      if(NOT tool STREQUAL "sim" AND EXISTS ${ROOT}/tools/common/${header})
        continue()
      endif()
      if(tool STREQUAL "sim" AND EXISTS ${ROOT}/tools/common/${header})
        # The simulator may use tools/common, but not what there speaks
        # for the driver.
        file(STRINGS ${ROOT}/tools/common/${header} driver_includes REGEX "^#include \"kivhnom/")
        if(NOT driver_includes)
          continue()
        endif()
      endif()
      set(found "")
      foreach(other common poll sim gateway)
        if(EXISTS ${ROOT}/tools/${other}/${header})
          set(found ${other}/${header})
          break()
        endif()
      endforeach()
      if(NOT found OR NOT found IN_LIST shared_tools_${tool})
        list(APPEND faults "${name}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes against the layering:\n  ${text}")
endif()
message(STATUS "layers: every include goes down; each tool keeps to its own folder, tools/common and its listed headers")
