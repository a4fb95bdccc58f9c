# Completion of the program's command words and options for bash.
_moskela() {
  local actual=${COMP_WORDS[COMP_CWORD]} anterior=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$anterior" = "--carpeta" ]; then
    COMPREPLY=($(compgen -d -- "$actual"))
    return
  fi
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "instalar enlazar estado iniciar detener respaldar correr desinstalar puerto actualizar version" -- "$actual"))
    return
  fi
  case ${COMP_WORDS[1]} in
    enlazar) COMPREPLY=($(compgen -W "--carpeta --forzar" -- "$actual")) ;;
    *) COMPREPLY=($(compgen -W "--carpeta" -- "$actual")) ;;
  esac
}
complete -F _moskela moskela
