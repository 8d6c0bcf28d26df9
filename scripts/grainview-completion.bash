# bash completion for grainview
_grainview() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -o|--output-dir|--png)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --stats|--grains|--plot|--export|--lifetimes|--boundaries)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --export-frames)
            mapfile -t COMPREPLY < <(compgen -W "checkpoints all" -- "$cur")
            return ;;
        --export-centering)
            mapfile -t COMPREPLY < <(compgen -W "point cell" -- "$cur")
            return ;;
        --picture-colour)
            mapfile -t COMPREPLY < <(compgen -W "grey grains" -- "$cur")
            return ;;
        --slice)
            mapfile -t COMPREPLY < <(compgen -W "i=0 j=0 k=0" -- "$cur")
            return ;;
        --grid|--checkpoints|--tolerance|--threads|--progress|--boundary-below|--min-volume|--max-entries|--spacing|--time-scale|--fit-from|--follow-timeout)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--headless --png --threads --stats --plot --boundary-below --grid
            --checkpoints --tolerance -o --output-dir -q --quiet --progress --export --export-frames --grains
            --min-volume --max-entries --nearest --export-centering --slice --picture-colour --picture-label
            --lifetimes --boundaries --spacing --time-scale --fit-from --resume --follow --follow-timeout -h --help --version" -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _grainview grainview
