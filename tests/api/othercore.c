/* A core library of another version than the library's: the one symbol a
 * core exports, under another version's name. The unload suite puts it where
 * the dynamic loader looks first; the library must refuse to load with it,
 * so nothing ever calls it. */
const void *tvx_core_functions(void);

const void *tvx_core_functions(void)
{
    return 0;
}
