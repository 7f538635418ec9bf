// The component library's dark theme, in its own chunk: windows in light mode never load it.
export { darkTheme } from 'naive-ui'
