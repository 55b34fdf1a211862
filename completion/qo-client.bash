# bash completion for qo-client.
# First argument: the ids of the qo servers of this user that run now, each
# shown with its command line while several are left; --help and --version
# after a dash. Second argument: - (the text from standard input) and
# --lines. Nothing after that.

# Whether a program's name is one a qo server runs under.
_qo_client_named()
{
    [[ $1 == qo-server || $1 == server ]]
}

# Prints the id of every process of this user named qo-server or server
# that catches both SIGUSR1 and SIGUSR2, one a line. Only a process whose
# name fits is looked at further, so a host with thousands of processes
# costs one short read each.
_qo_client_servers()
{
    local dir pid name status uid caught exe
    local -r nl=$'\n'
    # SIGUSR1 is signal 10 and SIGUSR2 signal 12: bits 9 and 11 of SigCgt.
    local -r both=$(((1 << 9) | (1 << 11)))
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        # A process may end while it is read: its files are then gone.
        IFS= read -r name 2>/dev/null <"$dir/comm" || continue
        _qo_client_named "$name" || continue
        # The whole status in one read. bash reads a line by taking a piece
        # and seeking back, and every read makes the file anew: SigQ, the
        # count of the signals queued for the whole user, may change length
        # in between, and the lines after it would be read from the wrong
        # place.
        { status=$(<"$dir/status"); } 2>/dev/null || continue
        [[ $status =~ ${nl}Uid:[[:space:]]+([0-9]+) ]] || continue
        uid=${BASH_REMATCH[1]}
        [[ $status =~ ${nl}SigCgt:[[:space:]]+([0-9a-fA-F]+) ]] || continue
        caught=${BASH_REMATCH[1]}
        [[ $uid == "$UID" ]] || continue
        (((0x$caught & both) == both)) || continue
        # The executable's own name must fit as well, where its link can be
        # read: a script or a link named server runs another program.
        if exe=$(readlink "$dir/exe" 2>/dev/null) && [[ -n $exe ]]; then
            exe=${exe%" (deleted)"}
            exe=${exe##*/}
            _qo_client_named "$exe" || continue
        fi
        printf '%s\n' "$pid"
    done
}

# Prints the command line of a process, its arguments separated by spaces.
_qo_client_command()
{
    local -a args=()
    mapfile -d '' -t args 2>/dev/null <"/proc/$1/cmdline"
    printf '%s\n' "${args[*]}"
}

_qo_client()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
            return 0
        fi
        local pid
        local -a pids=()
        while read -r pid; do
            [[ $pid == "$cur"* ]] && pids+=("$pid")
        done < <(_qo_client_servers)
        if ((${#pids[@]} == 1)); then
            COMPREPLY=("${pids[0]}")
        else
            # Several: bash lists them with their commands and inserts only
            # their common leading digits.
            for pid in "${pids[@]}"; do
                COMPREPLY+=("$pid ($(_qo_client_command "$pid"))")
            done
        fi
        ;;
    2)
        case ${COMP_WORDS[1]} in
        --help | --version) ;;
        *) mapfile -t COMPREPLY < <(compgen -W '- --lines' -- "$cur") ;;
        esac
        ;;
    esac
    return 0
}

complete -F _qo_client qo-client
