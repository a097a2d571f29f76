# bash completion for quorvane(1)                          -*- shell-script -*-
#
# Completes the command word and, per command, its options in the
# single-dash form that `quorvane COMMAND -h` lists. Every option takes a
# value: file names after -state and -out, folders after -root, nothing
# after the others. Like the program, completion stops offering options
# once an argument that is no option ends the option list.

_quorvane() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local IFS=$'\n'
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W $'enroll\nstatus\nmesh\nconfig\ntunnel\nfiles-serve\nversion' -- "$cur"))
    return
  fi

  local opts
  case ${COMP_WORDS[1]} in
    enroll | config) opts=$'-endpoint\n-name\n-out\n-server\n-state' ;;
    mesh) opts=$'-interface\n-port\n-state' ;;
    tunnel) opts=$'-id\n-local\n-state' ;;
    files-serve) opts=$'-allow-device\n-root\n-state' ;;
    *) return ;; # status and version take no options
  esac

  # Walk the words before the cursor the way the option parser does: an
  # option without "=" consumes the next word as its value. bash splits
  # "-state=x" into "-state", "=" and "x".
  local i=2 word
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    case $word in
      - | -- | [!-]*) return ;; # the option list has ended
      *=*) ((i += 1)) ;;
      *) if [[ ${COMP_WORDS[i + 1]-} == = ]]; then ((i += 3)); else ((i += 2)); fi ;;
    esac
  done

  if ((i > COMP_CWORD)); then
    # The cursor is on the value of an option.
    local opt=${COMP_WORDS[COMP_CWORD - 1]}
    [[ $opt == = ]] && opt=${COMP_WORDS[COMP_CWORD - 2]}
    [[ $cur == = ]] && cur=
    case $opt in
      -state | --state | -out | --out)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
      -root | --root)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
    esac
    return
  fi

  case $cur in
    --*) COMPREPLY=($(compgen -W "$opts" -P - -- "${cur#-}")) ;;
    -* | '') COMPREPLY=($(compgen -W "$opts" -- "$cur")) ;;
  esac
}

complete -F _quorvane quorvane
