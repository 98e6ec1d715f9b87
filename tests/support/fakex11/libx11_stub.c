/* A library that takes the X library's file name, libX11.so.6, but holds
 * none of the functions the progress window needs: the launcher must refuse
 * it with one line and show its progress as text. */
int qv_fake_x11_marker(void);

int qv_fake_x11_marker(void)
{
    return 0;
}
