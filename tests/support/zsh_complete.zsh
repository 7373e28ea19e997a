# Completes each argument as if typed at an interactive zsh followed by Tab,
# and prints what the completion offered, one line per argument, the offers
# separated by spaces. The completion functions come from the folder named
# by ZSH_FUNCTIONS; zsh runs in a terminal of its own (zpty), with ZDOTDIR
# and HOME as the caller set them. Run with zsh -f.
zmodload zsh/zpty
zpty shell zsh -f -i
# No prompt, and compadd reports the words it is given instead of listing
# them; a mark closes each completion, which inserts and lists nothing.
zpty -w shell 'PS1= RPS1=; unsetopt zle_bracketed_paste'
zpty -w shell "fpath=(${(q)ZSH_FUNCTIONS} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)ZDOTDIR}/zcompdump"
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a offered; builtin compadd -O offered "$@"
  local word; for word in $offered; do print -r -- "OFFER:$IPREFIX$word"; done
}'
zpty -w shell '_marked_end() { compstate[list]=; compstate[insert]=; print -r -- "MARK:end" }'
zpty -w shell '_marked_complete() { comppostfuncs=(_marked_end); _main_complete }'
zpty -w shell 'zle -C marked-complete complete-word _marked_complete; bindkey "^I" marked-complete'
zpty -w shell 'print -r -- READY'
local line
while zpty -r shell line; do [[ $line == READY* ]] && break; done
for typed in "$@"; do
  zpty -w -n shell "$typed"$'\t'
  local -a offers=()
  while zpty -r shell line; do
    line=${${line%$'\n'}%$'\r'}
    [[ $line == *MARK:end* ]] && break
    [[ $line == *OFFER:* ]] && offers+=("${line#*OFFER:}")
  done
  print -r -- "${(j: :)offers}"
  # Ctrl-U clears the line for the next one.
  zpty -w -n shell $'\C-u'
done
zpty -d shell
