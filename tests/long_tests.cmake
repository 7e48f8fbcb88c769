# Read by ctest once the discovered tests are listed. A fresh tree has no timings of its own yet
# (ctest keeps each test's time after a run and orders the next run by it): these, a full run's
# seconds for the tests that take longest, let the first run start them first rather than last.
foreach(entry IN ITEMS
    Daemon.SigkillWhileMessagesArriveLosesNoAcceptedMessage=55
    Chat.TheRealCliSwitchedToAnotherModelResumesItsConversation=16
    extension_chromium.ExtensionChromium.HelloGuardedOpenRefusedLinksPopupsAndForbiddenSender=14
    Chat.AChatSessionTalksToAnAgentThroughTheControlPoint=13
    InstallLab.AShownUpdateRunsOnceThroughTheApp=12
    AgentsLink.AnAccountTheDaemonsGuardHoldsIsNotImposed=12
    Transcribing.ThreeAtOnceQueueInArrivalOrder=11
    InstallLab.VoiceStepsOfflineAreSkippedAndTheRunEndsOnline=11
    InstallLab.AServerInstallAskedThroughTheControlPointRunsAtOnce=11
    ChiefThroughAppcore.ARefusedClaimStepsAsideUntilTheClockHasMovedTenMinutes=11
    DaemonClaude.ARestartResumesTheSessionWithTodaysSystemPrompt=10
    extension_chromium.ExtensionChromium.AnImpostorBridgeWithItsOwnKeyGetsNoCopyAndThePairedAppStillCopies=10
    InstallLab.TwoRunsOnOneMachineDoNotOverlap=10
    Stored.ASessionIdThatIsNoPlainNameIsRefusedBeforeAnyFileIsTouched=10
    Chat.TheRealCliStoppedDuringABashToolAnswersTheNextMessageInTheSameSession=10
    TelegramMedia.AFullQueueRefusesTheNextFile=10
    ServiceCommands.ASessionsLocalUpdateThroughTheControlPointEndsDone=10
    Chat.TheAppsTokenReachesClaudeButNotItsBashWhileTheMcpServerKeepsItsVariables=10
    TelegramPolling.AFloodOfStrangersRewritesTheSettingsAFewTimes=9
    relay_bridge.RelayBridge.OneCycleLinksPushesTheConfigurationAndTheOwnerCommandsWork=9
    Chat.AConversationOfTheRealCliIsListedAndAnotherTerminalResumesIt=9
    Chat.TheRealCliRunsBashOnlyWhenAllowed=8)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  # A name no longer listed is passed over: the order is a hint, never a check.
  set_tests_properties(${name} PROPERTIES COST ${seconds})
endforeach()
