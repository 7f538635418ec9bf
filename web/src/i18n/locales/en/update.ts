export default {
  checkupdate: {
    title: 'A new version is available',
    current: 'Current version',
    latest: 'New version',
    released: 'Released {date}',
    updateNow: 'Update now',
    ignore: 'Skip this version',
    expand: "See what's new",
    collapse: 'Collapse',
    loading: 'Reading the update…',
    unavailable: 'The update cannot be read right now',
    noNotes: 'This version comes without release notes',
    confirmUpdate: 'Update now?',
    confirmIgnore:
      'Skipping does not stop you from updating by hand after signing in; this update will not be offered again. Skip it?',
  },
  update: {
    updating: 'Updating',
    preparing: 'Preparing the update…',
    restarting: 'Restarting…',
    notes: "What's new in v{version}",
    fetchFailedReason: 'Could not read the update: {reason}',
    fetchFailed: 'Could not read the update',
    failed: 'The update failed, please try again later',
    relaunchFailed: 'Restart failed, please restart by hand',
    retry: 'Retry',
  },
}
