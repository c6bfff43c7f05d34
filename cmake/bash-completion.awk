# Writes a bash completion script for a tool from the tool's CLI11 --help,
# so that the completion knows every option the program has and no other.
#
#   tool --help | awk -v tool=NAME -v paths="OPT..." -v ports="OPT..." [-v args=files] -f bash-completion.awk
#
# An option line of CLI11's help reads "  -p,--port TEXT:{a,b} Excludes: ..."
# then its description, after two blanks on the same line or on the next.
# A value is a word of capitals (TEXT, INT, UINT, FLOAT...), possibly
# followed by ":{choices}"; flags have none. Options listed in `paths` take
# a file name, those in `ports` a serial port (args=files: so do the
# arguments that are not options); every listed option must
# exist, so that a renamed option cannot leave a stale rule behind.
# Written for POSIX awk (mawk).

BEGIN { fn = tool; gsub(/[^A-Za-z0-9]/, "_", fn) }

function add_case(names, action) {
  cases = cases "    " names ")\n      " action "\n      return ;;\n"
}

/^[A-Za-z][A-Za-z ]*:$/ { in_options = ($0 == "Options:"); next }

in_options && /^  -/ {
  line = $0
  sub(/^ +/, "", line)
  # The option's own part ends where two blanks start its description.
  if (index(line, "  ") > 0) line = substr(line, 1, index(line, "  ") - 1)
  split(line, field, / /)
  names = field[1]
  n = split(names, name, ",")
  pattern = ""
  for (i = 1; i <= n; i++) {
    all = all " " name[i]
    pattern = pattern (i > 1 ? "|" : "") name[i]
    known[name[i]] = 1
  }
  value = field[2]
  if (value !~ /^[A-Z]+($|:)/) next
  choices = ""
  if (match(value, /:\{[^}]*\}/)) {
    choices = substr(value, RSTART + 2, RLENGTH - 3)
    gsub(/,/, " ", choices)
  }
  kind = "value"
  for (i = 1; i <= n; i++) {
    if ((" " paths " ") ~ (" " name[i] " ")) kind = "path"
    if ((" " ports " ") ~ (" " name[i] " ")) kind = "port"
  }
  if (choices != "")
    add_case(pattern, "COMPREPLY=($(compgen -W '" choices "' -- \"$cur\"))")
  else if (kind == "path")
    add_case(pattern, "_filedir")
  else if (kind == "port")
    add_case(pattern, "_" fn "_ports")
  else
    plain = plain (plain == "" ? "" : "|") pattern
  next
}

END {
  m = split(paths " " ports, listed, " ")
  for (i = 1; i <= m; i++)
    if (listed[i] != "" && !(listed[i] in known)) {
      print "bash-completion.awk: " tool " has no option " listed[i] > "/dev/stderr"
      exit 1
    }
  if (all == "") {
    print "bash-completion.awk: no options found in the help of " tool > "/dev/stderr"
    exit 1
  }
  print "# bash completion for " tool "; generated from its --help at build time."
  print ""
  print "# Serial ports: names below /dev as the driver takes them, or paths."
  print "_" fn "_ports()"
  print "{"
  print "    if [[ $cur == */* ]]; then"
  print "        _filedir"
  print "    else"
  print "        local IFS=$'\\n'"
  print "        COMPREPLY=($(compgen -W \"$(cd /dev 2>/dev/null && ls -d tty[A-Z]* pts/[0-9]* 2>/dev/null)\" -- \"$cur\"))"
  print "    fi"
  print "}"
  print ""
  print "_" fn "()"
  print "{"
  print "    local cur prev words cword"
  print "    _init_completion || return"
  print ""
  if (plain != "") add_case(plain, ": # a number or a text of the user's own")
  print "    case $prev in"
  printf "%s", cases
  print "    esac"
  print ""
  print "    if [[ $cur == -* ]]; then"
  print "        COMPREPLY=($(compgen -W '" substr(all, 2) "' -- \"$cur\"))"
  if (args == "files") {
    print "    else"
    print "        _filedir"
  }
  print "    fi"
  print "} &&"
  print "    complete -F _" fn " " tool
}
