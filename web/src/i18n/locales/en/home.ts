// Texts of the main window.
export default {
  home: {},
}
